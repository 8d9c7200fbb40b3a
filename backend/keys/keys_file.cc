#include "keys/keys_file.h"

namespace tarno {

Result<std::vector<std::string>> list_keys(const std::string&) { return Error{"not implemented"}; }
Result<void> add_key(const std::string&, const std::string&) { return Error{"not implemented"}; }
Result<void> remove_key(const std::string&, const std::string&) { return Error{"not implemented"}; }

}  // namespace tarno
