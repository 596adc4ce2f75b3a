#pragma once

// ZIP archives made by the tests with libzip: entries with a chosen method, encryption or a
// folder entry.

#include <zip.h>

#include <string>
#include <vector>

namespace zb::backend::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool folder = false;
  zip_int32_t method = ZIP_CM_DEFLATE;
  bool encrypted = false;
};

// The bytes of an archive of `entries`, in this order.
std::string make_zip(const std::vector<ZipEntry>& entries);

// The archive that the speech tests install: the fake recognizer two folders deep under a
// name in mixed case, a library, a read-me and a folder entry.
std::string recognizer_archive();

}  // namespace zb::backend::testing
