// The streaming form reader that uploads are read through: the parts and their bytes do not
// depend on how the body arrives (in which pieces the socket hands it over) nor on how much
// the reader is asked for at a time.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fuzz_support.h"
#include "http/multipart.h"

namespace {

constexpr const char* kBoundary = "fuzzB0undary";

// The body in pieces of a fixed size.
class Pieces final : public http::Body {
public:
    Pieces(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
    http::Task<util::Result<std::size_t>> read(char* buf, std::size_t n) override {
        const std::size_t k = std::min({n, piece_, data_.size()});
        std::memcpy(buf, data_.data(), k);
        data_.remove_prefix(k);
        co_return k;
    }

private:
    std::string_view data_;
    std::size_t piece_;
};

struct Part {
    std::string field, filename, data;
    bool file = false;
    bool operator==(const Part&) const = default;
};

struct Outcome {
    bool ok = true;
    std::vector<Part> parts;
};

http::Task<Outcome> read_parts(http::Body& body, std::size_t ask) {
    http::MultipartReader reader(body, kBoundary);
    Outcome out;
    std::vector<char> buf(ask);
    for (int parts = 0; parts < 64; ++parts) {
        auto next = co_await reader.next_part();
        if (!next) co_return Outcome{false, {}};
        if (!*next) co_return out;
        Part p{(*next)->field, (*next)->filename, "", (*next)->is_file};
        for (;;) {
            auto n = co_await reader.read(buf.data(), buf.size());
            if (!n) co_return Outcome{false, {}};
            if (*n == 0) break;
            FUZZ_CHECK(*n <= buf.size());
            p.data.append(buf.data(), *n);
        }
        out.parts.push_back(std::move(p));
    }
    co_return out;
}

Outcome run(std::string_view body, std::size_t piece, std::size_t ask) {
    boost::asio::io_context io;
    Pieces source(body, piece);
    auto f = boost::asio::co_spawn(io, read_parts(source, ask), boost::asio::use_future);
    io.run();
    return f.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 97, ask = 1 + data[1] % 13;
    const std::string_view body = fuzz::text(data + 2, size - 2);
    const Outcome small = run(body, piece, ask);
    const Outcome whole = run(body, body.size() + 1, 1 << 16);
    // Large reads go straight from the body into the caller's buffer, however it arrives.
    const Outcome direct = run(body, piece, 1 << 16);
    FUZZ_CHECK(small.ok == whole.ok && small.ok == direct.ok);
    if (small.ok) FUZZ_CHECK(small.parts == whole.parts && small.parts == direct.parts);
    return 0;
}
