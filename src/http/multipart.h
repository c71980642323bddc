// multipart/form-data reading. Parts up to the in-memory limit stay in memory; larger file
// parts are spooled to temporary files that are deleted when the Form goes away.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "util/result.h"

namespace http {

struct FormFile {
    std::string field;
    std::string filename;  // last path element of the name the client sent
    Headers headers;
    std::string content_type;
    int64_t size = 0;
    std::string data;       // contents when held in memory
    std::string temp_path;  // spool file when not in memory ("" otherwise)

    // A fresh reader over the contents.
    util::Result<std::unique_ptr<BodyReader>> open() const;
};

struct Form {
    Form() = default;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    Form(Form&&) = default;
    Form& operator=(Form&&) = default;
    ~Form();

    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, std::vector<FormFile>> files;

    const FormFile* file(const std::string& field) const;
    std::string value(const std::string& field) const;
};

// Streaming access to the parts of a multipart body, one at a time, without spooling.
class MultipartReader {
public:
    MultipartReader(Body& body, std::string boundary);

    struct Part {
        std::string field;
        std::string filename;  // last path element; "" for plain values
        bool is_file = false;
        Headers headers;
    };
    // The next part, or nullopt at the end of the body.
    Task<util::Result<std::optional<Part>>> next_part();
    // Reads the current part's data; 0 at the part's end. A large n is filled from the
    // connection directly.
    Task<util::Result<std::size_t>> read(char* buf, std::size_t n);
    // The same, appended to out (which grows only by what has arrived).
    Task<util::Result<std::size_t>> read_into(std::string& out, std::size_t max);

private:
    struct Scan {
        std::size_t at;       // the first delimiter that ends the part or cannot be told yet; npos
        std::size_t content;  // the leading bytes that are the part's for certain
    };
    Scan scan(std::string_view rest) const;
    Task<util::Status> fill();
    // Up to n bytes of the current part, taken from buf_ (valid until the next call); empty
    // at the part's end.
    Task<util::Result<std::string_view>> take(std::size_t n);
    Body& body_;
    std::string delim_;  // "\r\n--" + boundary
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool in_part_ = false;
    bool done_ = false;
    bool started_ = false;
};

// Boundary of a multipart/form-data Content-Type, or an error when it is not one.
util::Result<std::string> multipart_boundary(std::string_view content_type);

// Spool files are named kSpoolPrefix followed by random characters.
inline constexpr std::string_view kSpoolPrefix = "multipart-";

// Reads a whole multipart body. max_memory bounds the bytes kept in memory over all parts;
// larger file parts are spooled to temporary files in spool_dir (the system temporary
// directory when empty), written on the blocking pool. spool_dir must outlive the call.
Task<util::Result<Form>> parse_multipart(Request& req, int64_t max_memory, const std::string& spool_dir = {});

// Deletes the spool files a killed process left in dir (creating dir when missing); other
// files are left alone. The number deleted, or the error.
util::Result<std::size_t> clear_spool_dir(const std::string& dir);

}  // namespace http
