// Configuration values out of a fixed set of words, parsed when they are set: code compares
// the enum, and the words stay as written for messages and the printed configuration.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace config {

template <class E>
using ChoiceNames = std::span<const std::pair<E, std::string_view>>;

// The run mode (mode): which services the process starts.
enum class RunMode { unified, gateway_only, blossom_only, dht_only };
inline constexpr std::pair<RunMode, std::string_view> kRunModeNames[] = {
    {RunMode::unified, "unified"},
    {RunMode::gateway_only, "gateway-only"},
    {RunMode::blossom_only, "blossom-only"},
    {RunMode::dht_only, "dht-only"},
};
inline ChoiceNames<RunMode> choice_names(RunMode) { return kRunModeNames; }

// Where content lives (storage.backend).
enum class ContentBackend { local, s3 };
inline constexpr std::pair<ContentBackend, std::string_view> kContentBackendNames[] = {
    {ContentBackend::local, "local"},
    {ContentBackend::s3, "s3"},
};
inline ChoiceNames<ContentBackend> choice_names(ContentBackend) { return kContentBackendNames; }

// Where the file index, sessions and administration tables live (storage.metadata).
enum class MetadataStore { sqlite, postgres };
inline constexpr std::pair<MetadataStore, std::string_view> kMetadataStoreNames[] = {
    {MetadataStore::sqlite, "sqlite"},
    {MetadataStore::postgres, "postgres"},
};
inline ChoiceNames<MetadataStore> choice_names(MetadataStore) { return kMetadataStoreNames; }

// The services a run mode may start.
enum class Service { gateway, blossom, dht };
inline constexpr std::pair<Service, std::string_view> kServiceNames[] = {
    {Service::gateway, "gateway"},
    {Service::blossom, "blossom"},
    {Service::dht, "dht"},
};
inline ChoiceNames<Service> choice_names(Service) { return kServiceNames; }

// One of E's words, or a word that names none of them (known() false; kept for the message
// that refuses it). Empty until set.
template <class E>
class Choice {
public:
    Choice() = default;
    Choice(E v) : value_(v) {
        for (const auto& [e, name] : choice_names(E{}))
            if (e == v) text_ = name;
    }
    Choice(std::string_view text) : text_(text) {
        for (const auto& [e, name] : choice_names(E{}))
            if (name == text) value_ = e;
    }
    Choice(const char* text) : Choice(std::string_view(text)) {}
    Choice(const std::string& text) : Choice(std::string_view(text)) {}

    bool known() const { return value_.has_value(); }
    bool empty() const { return text_.empty(); }
    std::optional<E> value() const { return value_; }
    const std::string& text() const { return text_; }

    bool operator==(E v) const { return value_ == v; }
    bool operator==(const Choice& o) const { return text_ == o.text_; }

private:
    std::string text_;
    std::optional<E> value_;
};

}  // namespace config
