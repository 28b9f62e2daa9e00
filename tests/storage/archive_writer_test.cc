/*
 * Saves lists of a small record as archives and reads them back through the archive view. Saving
 * writes texts and float lists first, then a block of fixed-size records that refer to them, then
 * the root list; loading starts at the root and follows the references back. Both directions use
 * the same hand-written offsets, so a layout change must be made in both. Further tests check raw
 * bytes, failed saves and malformed references.
 */
#include "storage/archive_writer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/archive_view.h"
#include "storage/file_io.h"
#include "storage/temp_dir.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::entries;

// A small record in the shape of the clustering's: a text, a float list and
// an optional text behind a presence tag.
struct Item {
  std::string id;
  std::vector<float> values;
  std::optional<std::string> note;
  bool operator==(const Item&) const = default;
};
void PrintTo(const Item& item, std::ostream* os) {
  *os << "{" << item.id << ", " << item.values.size() << " values, " << item.note.value_or("<none>")
      << "}";
}
// Text and list references take 8 bytes each. After the tag byte at 16, three bytes of padding
// bring the note to offset 20; it ends at 28, and four more bytes round the record up to 32, a
// multiple of its alignment of 8.
constexpr size_t kItemSize = 32;  // id 0, values 8, tag 16, note 20, pad 28

// Works in two passes: the first writes the variable-length data and keeps its slots, the second
// fills the records, whose references need those slots.
Status serialize_archive(ArchiveSerializer& s, const std::vector<Item>& items) {
  std::vector<TextSlot> ids, notes;
  std::vector<ListSlot> values;
  for (const Item& item : items) {
    ZARVO_ASSIGN_OR_RETURN(TextSlot id, s.write_text(item.id));
    ZARVO_ASSIGN_OR_RETURN(ListSlot v, s.write_scalars(std::span<const float>(item.values)));
    // An absent note gets a slot too, so that ids, values and notes share the index of their item.
    ZARVO_ASSIGN_OR_RETURN(TextSlot note, s.write_text(item.note.value_or("")));
    ids.push_back(id);
    values.push_back(v);
    notes.push_back(note);
  }
  ZARVO_ASSIGN_OR_RETURN(ListSlot records, s.reserve_records(items.size(), kItemSize, 8));
  for (size_t i = 0; i < items.size(); ++i) {
    // Records lie back to back, so the one with index 2 starts 64 bytes after the first.
    size_t at = records.position + i * kItemSize;
    ZARVO_TRY(s.put_text(at, ids[i]));
    ZARVO_TRY(s.put_list(at + 8, values[i]));
    // The tag keeps an absent note apart from an empty one: nullopt stores 0 and no reference,
    // while "" stores 1 and a reference to a text of length zero.
    s.put<uint8_t>(at + 16, items[i].note ? 1 : 0);
    if (items[i].note) ZARVO_TRY(s.put_text(at + 20, notes[i]));
  }
  return s.write_root_list(records);
}

Result<std::vector<Item>> load(const fs::path& path) {
  ZARVO_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path));
  // A std::string does not promise the alignment the archive needs, so the bytes are copied into a
  // buffer that does. The view reads from that buffer, which lasts until this function returns.
  AlignedBuffer aligned(bytes.size());
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  ZARVO_ASSIGN_OR_RETURN(ArchiveView view, ArchiveView::open(aligned));
  ZARVO_ASSIGN_OR_RETURN(ListView records, view.root_list(kItemSize, 8));
  std::vector<Item> items;
  for (uint32_t i = 0; i < records.count; ++i) {
    size_t at = records.position + i * kItemSize;
    Item item;
    ZARVO_ASSIGN_OR_RETURN(std::string_view id, view.text_at(at));
    // Copies the characters, so the item can outlive the buffer.
    item.id = id;
    ZARVO_ASSIGN_OR_RETURN(ListView values, view.list_at(at + 8, sizeof(float), alignof(float)));
    for (uint32_t k = 0; k < values.count; ++k) {
      ZARVO_ASSIGN_OR_RETURN(float v, view.get<float>(values.position + k * sizeof(float)));
      item.values.push_back(v);
    }
    ZARVO_ASSIGN_OR_RETURN(bool has_note, view.tag_at(at + 16));
    // The note's reference is followed only when the tag is set, as the writer leaves it unfilled
    // otherwise.
    if (has_note) {
      ZARVO_ASSIGN_OR_RETURN(std::string_view note, view.text_at(at + 20));
      item.note = std::string(note);
    }
    items.push_back(std::move(item));
  }
  return items;
}

TEST(ArchiveWriterTest, RoundTripsTextsOfEveryLength) {
  TempDir dir;
  const fs::path path = dir.path() / "items.rkyv";
  // Lengths 7 and 8 sit on both sides of the inline limit. The list also covers an empty id, empty
  // float lists, and absent, empty and filled notes.
  const std::vector<Item> items = {
      {"", {}, std::nullopt},
      {"seven77", {1.5f}, std::string("eight888")},
      {"eight888", {0.25f, -2.0f, 3.0f}, std::string("")},
      {"a text well past the inline limit, with ünïcode", {}, std::string("x")},
  };
  ASSERT_TRUE(save_to_archive(path, items));
  auto back = load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, items);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"items.rkyv"});
}

TEST(ArchiveWriterTest, EmptyListIsASmallValidArchive) {
  TempDir dir;
  const fs::path path = dir.path() / "items.rkyv";
  ASSERT_TRUE(save_to_archive(path, std::vector<Item>{}));
  // An empty list needs only its root: a 4-byte offset and a 4-byte count.
  EXPECT_EQ(fs::file_size(path), 8u);
  auto back = load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->empty());
}

TEST(ArchiveWriterTest, InlineAndLongTextReferencesHaveTheirByteForms) {
  ArchiveSerializer s;
  auto short_text = s.write_text("abc");
  auto long_text = s.write_text("abcdefgh");
  ASSERT_TRUE(short_text && long_text);
  // The references are reserved after the texts were written, so they point backwards.
  size_t at = s.reserve(16, 8);
  ASSERT_TRUE(s.put_text(at, *short_text));
  ASSERT_TRUE(s.put_text(at + 8, *long_text));
  const std::byte* b = s.buffer().data();
  // An inline reference holds up to seven bytes of text, padded with zeros, and its length in the
  // last byte: "abc", four zeros, then 3.
  EXPECT_EQ(std::memcmp(b + at, "abc\0\0\0\0\x03", 8), 0);
  EXPECT_EQ(std::to_integer<int>(b[at + 8]), 8);  // length, little-endian
  // The top bit of the last byte is the sign of a little-endian offset; it is set because the text
  // lies before the reference.
  EXPECT_EQ(std::to_integer<int>(b[at + 15]) & 0x80, 0x80);  // negative offset
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % kArchiveAlignment, 0u);
}

TEST(ArchiveWriterTest, ShorterSecondSaveReplacesTheWholeFile) {
  TempDir dir;
  const fs::path path = dir.path() / "items.rkyv";
  std::vector<Item> many(20, Item{"a long identifier text", {1, 2, 3, 4}, std::nullopt});
  ASSERT_TRUE(save_to_archive(path, many));
  const auto big = fs::file_size(path);
  const std::vector<Item> one = {{"x", {}, std::nullopt}};
  ASSERT_TRUE(save_to_archive(path, one));
  // The root sits at the end of the file, so a tail left over from the longer save would bring the
  // old list back.
  EXPECT_LT(fs::file_size(path), big);
  EXPECT_EQ(*load(path), one);
}

TEST(ArchiveWriterTest, MissingFolderIsTheSystemsNotFoundText) {
  TempDir dir;
  auto saved = save_to_archive(dir.path() / "nope" / "items.rkyv", std::vector<Item>{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));
}

TEST(ArchiveWriterTest, FailedSaveLeavesThePreviousFileIntact) {
  TempDir dir;
  const fs::path path = dir.path() / "items.rkyv";
  const std::vector<Item> first = {{"kept", {1}, std::nullopt}};
  ASSERT_TRUE(save_to_archive(path, first));
  const std::string before = testing::read_text(path);

  // A serializer error writes nothing at all.
  const std::vector<Item> bad = {{std::string("\xff\xfe bad utf-8"), {}, std::nullopt}};
  auto refused = save_to_archive(path, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "archive text is not valid UTF-8");
  EXPECT_EQ(testing::read_text(path), before);

  // A write that runs out of room leaves the old bytes and no stray files.
  {
    // The old file holds one item. Five items need at least 5 * (32 + 4) + 8 = 188 bytes for
    // records, floats and root, well past that size, so the write must fail.
    testing::ScopedFileSizeLimit limit(before.size());
    auto failed = save_to_archive(path, std::vector<Item>(5, first[0]));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "File too large (os error 27)");
  }
  EXPECT_EQ(testing::read_text(path), before);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"items.rkyv"});
}

TEST(ArchiveViewTest, RejectsReferencesOutsideTheBytes) {
  AlignedBuffer bytes(16, std::byte{0});
  // The last 8 of the 16 bytes are the root: an offset of 100 with one element points far outside
  // the buffer.
  int32_t offset = 100;
  uint32_t count = 1;
  std::memcpy(bytes.data() + 8, &offset, 4);
  std::memcpy(bytes.data() + 12, &count, 4);
  auto view = ArchiveView::open(bytes);
  // Opening succeeds even with a bad root; the reference is checked when it is followed.
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->root_list(4, 4));
  // Byte 7 ends the text reference at 0. It must be a length from 0 to 7 or have its top bit set,
  // and 0x42 is neither.
  bytes[7] = std::byte{0x42};  // neither an inline length nor the long form
  EXPECT_FALSE(view->text_at(0));
  // A presence tag may only be 0 or 1, so 2 is refused instead of being read as true.
  bytes[0] = std::byte{2};
  EXPECT_FALSE(view->tag_at(0));
}

}  // namespace
}  // namespace zarvo::storage
