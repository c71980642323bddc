// The header block of one multipart part, and the parameter syntax its Content-Disposition
// and the request's Content-Type share (the boundary comes from the latter).
#include <string>

#include "fuzz_support.h"
#include "http/multipart_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);

    auto head = http::parse_part_headers(input);
    if (head) {
        FUZZ_CHECK(head->filename.find_first_of("/\\") == std::string::npos);
        FUZZ_CHECK(head->filename != "." && head->filename != "..");
        FUZZ_CHECK(head->is_file || head->filename.empty());
        // The same lines written back out parse to the same part.
        std::string block;
        for (const auto& [name, value] : head->headers.fields()) block += name + ": " + value + "\r\n";
        block += "\r\n";
        auto again = http::parse_part_headers(block);
        FUZZ_CHECK(again);
        FUZZ_CHECK(again->headers.fields() == head->headers.fields());
        FUZZ_CHECK(again->field == head->field && again->filename == head->filename && again->is_file == head->is_file);
    }

    auto params = http::parse_header_params(input);
    FUZZ_CHECK(params.count("") == 1);
    for (const auto& [key, value] : params)
        for (char c : key) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    return 0;
}
