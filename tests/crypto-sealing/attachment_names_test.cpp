// File names, MIME types and thumbnails of attachments.

#include <gtest/gtest.h>

#include "sealing_test_support.hpp"
#include "zb/crypto/sealing/attachment.hpp"

namespace zb::crypto::testing {
namespace {

// Runs the checks on an attachment's name, type and thumbnail over tables of inputs. Names and
// types share this case type: expected holds the text after normalising, or nothing for a refusal.
// Each of those two functions refuses with one fixed text, so their tables show that an input is
// refused but not which rule did it. The thumbnail table puts its three outcomes into one string
// and branches on its form.
struct TextCase {
  std::string name;
  std::string input;
  std::optional<std::string> expected;  // nothing: refused
};

TEST(AttachmentFileName, TrimsAndRefusesUnsafeNames) {
  // Length is counted in bytes after trimming, so 255 letters between two blanks pass, and " .. "
  // is refused as "..". U+0085 is trimmed at the ends but refused inside, where it counts as a
  // control. The NUL case gives its length because a plain literal would stop at "a", and the C0
  // case is split in two because \x1b would otherwise take the following b as another hex digit.
  // The bytes c0 af are an overlong form of the solidus and are refused as invalid UTF-8.
  const std::vector<TextCase> cases = {
      {"plain", "report.pdf", "report.pdf"},
      {"case kept, blanks trimmed", "  Report.PDF\t\n", "Report.PDF"},
      {"unicode blanks trimmed", "\u00a0\u3000Отчёт.txt\u2028", "Отчёт.txt"},
      {"inner blank kept", "my file.txt", "my file.txt"},
      // The name goes into associated data, so the characters on which white-space rules
      // have differed keep their exact treatment: NEL at the ends is white space, a zero-width
      // space and a byte order mark are neither white space nor controls.
      {"next line at the ends trimmed", "\u0085name.txt\u0085", "name.txt"},
      {"zero-width space kept", "\u200Bname.txt", "\u200Bname.txt"},
      {"byte order mark kept", "\uFEFFname.txt", "\uFEFFname.txt"},
      {"three full stops", "...", "..."},
      {"255 bytes", std::string(255, 'a'), std::string(255, 'a')},
      {"255 bytes after trimming", " " + std::string(255, 'a') + " ", std::string(255, 'a')},
      {"quotation mark", "a\"b", "a\"b"},
      {"256 bytes", std::string(256, 'a'), std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", " \t\u00a0", std::nullopt},
      {"dot", ".", std::nullopt},
      {"dot dot", " .. ", std::nullopt},
      {"solidus", "a/b", std::nullopt},
      {"reverse solidus", "a\\b", std::nullopt},
      {"NUL", std::string("a\0b", 3), std::nullopt},
      {"C0 control",
       "a\x1b"
       "b",
       std::nullopt},
      {"DEL", "a\x7f", std::nullopt},
      {"C1 control", "a\u0085b", std::nullopt},
      {"C1 at the end of the range", "a\u009fb", std::nullopt},
      {"invalid UTF-8", "a\xff.txt", std::nullopt},
      {"truncated UTF-8", "a\xd0", std::nullopt},
      {"overlong UTF-8 solidus", "a\xc0\xaf", std::nullopt},
      {"cut-off sequence between blanks", " a\xe3\x80 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_attachment_file_name(c.input);
    if (c.expected) {
      // Guards the dereference below; as an ASSERT it also leaves the whole test, so the cases
      // after a failed one do not run.
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().to_string(), "invalid attachment file name");
    }
  }
}

TEST(AttachmentMime, LowerCasesAndRefusesMalformedTypes) {
  // "application/" has 12 bytes, so 115 more reach the limit of 127, and the row that adds one
  // more x is refused.
  const std::string long_type = "application/" + std::string(115, 'x');  // 127 bytes
  // Lower-casing covers parameters and their values too, but only ASCII letters: the Ä stays.
  // Blanks are trimmed at the ends and refused anywhere inside, even after a semicolon, where they
  // are common in headers.
  const std::vector<TextCase> cases = {
      {"plain", "image/png", "image/png"},
      {"capitals and blanks", "  IMAGE/PNG \n", "image/png"},
      {"parameter without blank", "Text/Plain;Charset=UTF-8", "text/plain;charset=utf-8"},
      {"quoted parameter", "text/plain;charset=\"utf-8\"", "text/plain;charset=\"utf-8\""},
      {"non-ASCII kept as is", "x/Ä", "x/Ä"},
      {"127 bytes", long_type, long_type},
      {"128 bytes", long_type + "x", std::nullopt},
      {"no solidus", "imagepng", std::nullopt},
      {"blank after semicolon", "text/plain; charset=utf-8", std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", "   ", std::nullopt},
      {"inner no-break space", "text/\u00a0plain", std::nullopt},
      {"inner tab", "text/\tplain", std::nullopt},
      {"DEL", "text/plain\x7f", std::nullopt},
      {"C1 control", "text/\u0080plain", std::nullopt},
      {"invalid UTF-8", "text/\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = normalize_attachment_mime(c.input);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().to_string(), "invalid attachment MIME type");
    }
  }
}

TEST(AttachmentThumbnail, AcceptsSmallImagesOfThreeTypes) {
  struct Case {
    std::string name;
    std::string mime;
    std::size_t size;
    std::string expected;  // "none", a normalised type, or an error text
  };
  // The rows fix the order: empty data means no thumbnail whatever the type says, then the size is
  // checked, then the type. The type must equal one of the three after normalising, so a parameter
  // is enough to refuse it. 98'304 is 96 times 1024 and counts the raw bytes, not the Base64 text,
  // which would be 131'072 characters long.
  const std::vector<Case> cases = {
      {"empty data, invalid type", "nonsense", 0, "none"},
      {"png", "image/png", 100, "image/png"},
      {"capitals and blanks", " Image/PNG ", 100, "image/png"},
      {"jpeg", "image/jpeg", 100, "image/jpeg"},
      {"webp", "IMAGE/WEBP", 100, "image/webp"},
      {"exactly 96 KiB", "image/png", 98'304, "image/png"},
      {"one byte more", "image/png", 98'305, "attachment thumbnail must not exceed 96 KiB"},
      {"size before type", "text/plain", 98'305, "attachment thumbnail must not exceed 96 KiB"},
      {"jpg", "image/jpg", 100, "attachment thumbnail must be JPEG, PNG, or WebP"},
      {"gif", "image/gif", 100, "attachment thumbnail must be JPEG, PNG, or WebP"},
      {"parameter", "image/png;x=1", 100, "attachment thumbnail must be JPEG, PNG, or WebP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = pattern(c.size, 3);
    const auto result = validate_attachment_thumbnail(c.mime, data);
    if (c.expected == "none") {
      ASSERT_TRUE(result.has_value());
      // The call succeeds with an empty optional inside: having no thumbnail is not an error.
      EXPECT_FALSE(result->has_value());
    } else if (c.expected.starts_with("image/")) {
      // Only the normalised types begin with "image/"; the error texts begin with "attachment" and
      // so fall through to the last branch.
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->mime, c.expected);
      // The record keeps the picture as Base64 text, not as the bytes passed in.
      EXPECT_EQ((*result)->data, reference_base64(data));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.expected);
    }
  }
}

}  // namespace
}  // namespace zb::crypto::testing
