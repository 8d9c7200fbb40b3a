#include "keys/generate_key.h"

namespace tarno {

Result<std::string> generate_key() { return Error{"not implemented"}; }

}  // namespace tarno
