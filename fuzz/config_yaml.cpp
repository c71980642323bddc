// The YAML configuration as the loader reads it once the file is in memory.
#include "config/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto cfg = config::parse_config(fuzz::text(data, size));
    if (cfg) {
        (void)cfg->public_url();
        (void)cfg->GetMaxUploadSizeBytes();
        (void)cfg->GetDefaultUserStorageLimitBytes();
        (void)cfg->GetRateLimitValues();
    }
    return 0;
}
