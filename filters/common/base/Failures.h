#pragma once

#include <string>

// The toolkit's reader and writer exceptions, built as the toolkit's reader
// and writer build their own (source file, line, description, location): every
// refusal of an input and every failure of a write goes through here, and
// `main` reports them alike.

[[noreturn]] void failRead(const std::string& description);

[[noreturn]] void failWrite(const std::string& description);
