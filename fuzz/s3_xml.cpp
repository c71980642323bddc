// Answers of the object store as the S3 client reads them: error codes, upload ids and the
// pages of object and multipart listings. Every input gives a page; each entry's figures hold.
#include "fuzz_support.h"
#include "storage/s3/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text(data, size);
    for (const char* tag : {"Code", "UploadId", "Key"}) {
        std::size_t pos = 0;
        for (int i = 0; i < 64; ++i) {
            const std::size_t before = pos;
            auto v = storage::s3xml::Value(body, tag, &pos);
            if (!v) break;
            FUZZ_CHECK(pos > before && pos <= body.size());
            FUZZ_CHECK(v->size() <= body.size());
        }
    }
    for (const auto& page : {storage::s3xml::object_page(body), storage::s3xml::upload_page(body)}) {
        FUZZ_CHECK(page.entries.size() <= body.size());
        for (const auto& e : page.entries) {
            FUZZ_CHECK(e.size >= 0);
            FUZZ_CHECK(e.key.size() <= body.size());
        }
    }
    (void)storage::s3xml::time(body);
    return 0;
}
