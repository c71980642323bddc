// Keys of a configuration file that no setting reads: the settings are what EffectiveYAML
// prints for a default configuration, so the list of known keys cannot drift from the decoder.
#include <yaml-cpp/yaml.h>

#include "config/config.h"

namespace config {
namespace {

void walk(const YAML::Node& given, const YAML::Node& known, const std::string& prefix, std::vector<std::string>& out) {
    if (!given.IsMap()) return;
    for (const auto& entry : given) {
        if (!entry.first.IsScalar()) continue;
        const std::string& key = entry.first.Scalar();
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        const YAML::Node k = known.IsMap() ? known[key] : YAML::Node();
        if (!k.IsDefined()) {
            out.push_back(path);
            continue;
        }
        // Lists are leaves: their items' shape is checked by the decoder.
        if (k.IsMap()) walk(entry.second, k, path, out);
    }
}

}  // namespace

std::vector<std::string> unknown_keys(std::string_view yaml) {
    std::vector<std::string> out;
    try {
        const YAML::Node given = YAML::Load(std::string(yaml));
        const YAML::Node known = YAML::Load(effective_yaml(Config{}));
        walk(given, known, "", out);
    } catch (const std::exception&) {
        // A file that does not parse is refused by the decoder with its own error.
    }
    return out;
}

}  // namespace config
