#include "backend/messages/message_row_keys.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/messages/unchanged_rows.hpp"

namespace zb::backend {
namespace {

using RowDigest = RowKeyCache::RowDigest;

// One SHA-256 computation at a time over texts fed in pieces.
class Sha256 {
 public:
  Sha256()
      : digest_(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free),
        context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}

  void start() { EVP_DigestInit_ex(context_.get(), digest_.get(), nullptr); }
  void add(std::string_view text) { EVP_DigestUpdate(context_.get(), text.data(), text.size()); }
  void add(std::span<const unsigned char> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  }
  RowDigest finish() {
    RowDigest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), out.data(), &length);
    return out;
  }

 private:
  // Fetched once: a digest named at every start would be looked up again each time.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> digest_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

void add_number(Sha256& hash, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  hash.add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// "name=" and the value, a text with its length first so that no two rows render alike.
void add_field(Sha256& hash, std::string_view name, std::string_view value) {
  hash.add(name);
  hash.add("=");
  add_number(hash, static_cast<std::int64_t>(value.size()));
  hash.add(":");
  hash.add(value);
  hash.add(";");
}

void add_field(Sha256& hash, std::string_view name, std::int64_t value) {
  hash.add(name);
  hash.add("=");
  add_number(hash, value);
  hash.add(";");
}

// An absent value renders as "name-;", a present one as "name+=" and the value, so that
// absence never reads like an empty text or a zero.
template <class Value>
void add_optional(Sha256& hash, std::string_view name, const std::optional<Value>& value) {
  hash.add(name);
  if (!value) {
    hash.add("-;");
  } else if constexpr (std::is_same_v<Value, std::string>) {
    add_field(hash, "+", *value);
  } else {
    add_field(hash, "+", static_cast<std::int64_t>(*value));
  }
}

// The digest of the rendering of all thirteen fields of the row, by name.
RowDigest row_digest(Sha256& hash, const wire::LocalMessage& row) {
  hash.start();
  add_field(hash, "client_event_id", row.client_event_id.to_string());
  add_field(hash, "sender_device_id", row.sender_device_id.to_string());
  add_field(hash, "body", row.body);
  add_field(hash, "content_kind", row.content_kind);
  add_field(
      hash, "raw_body",
      std::string_view(reinterpret_cast<const char*>(row.raw_body.data()), row.raw_body.size()));
  add_field(hash, "created_at_ms", row.created_at_ms);
  add_field(hash, "own", row.own);
  add_field(hash, "pending", row.pending);
  add_field(hash, "failed", row.failed);
  add_optional(hash, "last_error", row.last_error);
  add_field(hash, "edited", row.edited);
  add_optional(hash, "edited_at_ms", row.edited_at_ms);
  add_optional(hash, "server_sequence", row.server_sequence);
  return hash.finish();
}

constexpr std::string_view kStampKey = R"({"contentStamp":")";
constexpr std::string_view kIdKey = R"(","eventId":")";
constexpr std::string_view kEntryEnd = R"("})";
static_assert(kStampKey.size() + 64 + kIdKey.size() + 36 + kEntryEnd.size() ==
              RowKeyCache::kEntryLength);

// The row's stamp hashes the digests of its own rendering and of its neighbours', each under
// its own label, and the row's rendered HTML: any change of a field of the three, or HTML
// that arrives, changes it, and each row is rendered and hashed once however many stamps take
// it. Written with the row's id as the row's object of the keys.
void write_entry(std::array<char, RowKeyCache::kEntryLength>& text, Sha256& hash,
                 const std::optional<RowDigest>& previous, const RowDigest& row,
                 const std::optional<RowDigest>& next, const text::RenderedMarkdown* rendered,
                 const Uuid& id) {
  hash.start();
  if (previous) {
    hash.add("previous ");
    hash.add(*previous);
  }
  hash.add("row ");
  hash.add(row);
  if (next) {
    hash.add("next ");
    hash.add(*next);
  }
  if (rendered != nullptr) {
    hash.add("html ");
    hash.add(rendered->html);
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  char* out = std::ranges::copy(kStampKey, text.data()).out;
  for (const unsigned char byte : hash.finish()) {
    *out++ = kHex[byte >> 4];
    *out++ = kHex[byte & 0x0F];
  }
  out = std::ranges::copy(kIdKey, out).out;
  out = std::ranges::copy(id.to_string(), out).out;
  std::ranges::copy(kEntryEnd, out);
}

bool same_html(const std::optional<std::string>& kept, const text::RenderedMarkdown* rendered) {
  return rendered == nullptr ? !kept : kept && *kept == rendered->html;
}

}  // namespace

std::string message_row_keys(std::span<const wire::LocalMessage> rows,
                             const MarkdownCache& markdown) {
  RowKeyCache cache;
  return cache.keys(rows, markdown);
}

const std::string& RowKeyCache::keys(std::span<const wire::LocalMessage> rows,
                                     const MarkdownCache& markdown) {
  Sha256 hash;
  // Each row's entry of the last call when the row is unchanged, with its digest.
  const std::vector<std::size_t> unchanged = find_unchanged_rows(rows_, rows);
  bool changed = rows.size() != rows_.size();
  for (std::size_t i = 0; i < rows.size() && !changed; ++i) changed = unchanged[i] != i;
  follow_unchanged_rows(rows_, unchanged, [&](std::size_t i) { return rows[i]; });
  follow_unchanged_rows(entries_, unchanged, [&](std::size_t i) {
    Entry fresh;
    fresh.digest = row_digest(hash, rows[i]);
    return fresh;
  });
  std::vector<KeptRun> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Entry& entry = entries_[i];
    const std::optional<RowDigest> previous =
        i > 0 ? std::optional<RowDigest>(entries_[i - 1].digest) : std::nullopt;
    const std::optional<RowDigest> next =
        i + 1 < rows.size() ? std::optional<RowDigest>(entries_[i + 1].digest) : std::nullopt;
    const text::RenderedMarkdown* rendered = markdown_entry(markdown, rows[i]);
    if (unchanged[i] == kNoUnchangedRow || entry.previous != previous || entry.next != next ||
        !same_html(entry.html, rendered)) {
      entry.previous = previous;
      entry.next = next;
      entry.html = rendered != nullptr ? std::optional<std::string>(rendered->html) : std::nullopt;
      write_entry(entry.text, hash, previous, entry.digest, next, rendered,
                  rows[i].client_event_id);
      changed = true;
    } else if (!kept.empty() && kept.back().at + kept.back().length == i &&
               kept.back().from + kept.back().length == unchanged[i]) {
      ++kept.back().length;
    } else {
      kept.push_back({i, unchanged[i], 1});
    }
  }
  if (!changed) return keys_;
  kept_ = std::move(kept);
  keys_.clear();
  keys_.reserve(2 + rows.size() * (kEntryLength + 1));
  keys_.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) keys_.push_back(',');
    keys_.append(entries_[i].text.data(), entries_[i].text.size());
  }
  keys_.push_back(']');
  ++generation_;
  return keys_;
}

std::string RowKeyCache::changes_since(std::uint64_t since) const {
  const std::size_t count = entries_.size();
  std::vector<KeptRun> all;
  if (count > 0) all.push_back({0, 0, count});
  std::span<const KeptRun> kept;
  if (since == generation_) {
    kept = all;
  } else if (generation_ > 0 && since == generation_ - 1) {
    kept = kept_;
  }
  std::string out = "{\"generation\":" + std::to_string(generation_) + ",\"kept\":[";
  for (const KeptRun& run : kept) {
    if (out.back() == ']') out.push_back(',');
    out += '[' + std::to_string(run.at) + ',' + std::to_string(run.from) + ',' +
           std::to_string(run.length) + ']';
  }
  out += "],\"rows\":";
  if (kept.empty()) return out + keys_ + '}';
  out.push_back('[');
  const auto add_entries = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (out.back() == '}') out.push_back(',');
      out.append(entries_[i].text.data(), entries_[i].text.size());
    }
  };
  std::size_t next = 0;  // the first entry that no run before covers
  for (const KeptRun& run : kept) {
    add_entries(next, run.at);
    next = run.at + run.length;
  }
  add_entries(next, count);
  return out + "]}";
}

}  // namespace zb::backend
