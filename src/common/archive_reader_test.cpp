// test-labels: unit threads
#include "common/archive_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/archive_writer.h"
#include "common/test_support.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::TempDir;

// One member as read_all records it: the TarMember fields copied out and the content as text, so
// the results can be compared after the reader has moved on to later members.
struct Read {
  std::string path;
  TarMember::Type type;
  std::uint32_t mode;
  std::time_t mtime;
  std::string content;
};

// Every member of the archive, or the error that stopped the reading; each
// content read whole, or piece by piece as restore stages it.
Result<std::vector<Read>, IoError> read_all(ByteView archive, Inflation inflation = Inflation::OnCaller,
                                            bool in_pieces = false) {
  // Any error, from open or from a later call, ends the reading with that error, so each malformed
  // case below sees the first fault whichever call meets it.
  auto reader = TarGzReader::open(archive, inflation);
  if (!reader) return unexpected(reader.error());
  std::vector<Read> out;
  TarMember m;
  for (;;) {
    auto more = reader->next(m);
    if (!more) return unexpected(more.error());
    // False comes only after the end blocks and the whole gzip stream have been checked, so faults
    // in the gzip trailer or bytes after it come back from next.
    if (!*more) return out;
    std::string content;
    // Each piece is appended before read_piece is called again, because its view is valid only
    // until the next call; an empty piece is the end of the content.
    if (in_pieces) {
      for (;;) {
        auto piece = reader->read_piece();
        if (!piece) return unexpected(piece.error());
        if (piece->empty()) break;
        content += as_text(*piece);
      }
    } else {
      auto whole = reader->read_data();
      if (!whole) return unexpected(whole.error());
      content = as_text(whole->view());
    }
    // The same TarMember is reused by every next call, so its fields are copied here.
    out.push_back({m.path, m.type, m.mode, m.mtime, std::move(content)});
  }
}

// One complete gzip member, trailer included; the malformed cases cut, flip or extend these bytes.
Bytes gzip(ByteView data) {
  auto w = GzipWriter::create();
  EXPECT_TRUE(w->write(data));
  return test::plain_copy(*w->finish());
}

// One header block, GNU form unless `posix`; its checksum right unless
// `checksum` is given.
Bytes header(const std::string& name, char type, std::uint64_t size, bool posix = false,
             std::optional<unsigned> checksum = std::nullopt, const char* magic = nullptr) {
  // Zero-filled, so fields not written here (uid, gid, link name, prefix) stay NUL; the name is
  // copied unbounded into the 100-byte name field, so names here stay at 90 bytes or fewer.
  Bytes h(512, 0);
  std::copy(name.begin(), name.end(), h.begin());
  char field[32];
  std::snprintf(field, sizeof field, "%07o", 0644);
  std::copy_n(field, 8, h.begin() + 100);
  // Eleven octal digits and a NUL fill the 12-byte size field; the largest size it can hold is
  // 077777777777, that is 8589934591.
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  std::copy_n(field, 12, h.begin() + 124);
  // A fixed mtime, which ReadsExtendedNamesAndSizes expects back.
  std::snprintf(field, sizeof field, "%011o", 1700000000);
  std::copy_n(field, 12, h.begin() + 136);
  h[156] = static_cast<std::uint8_t>(type);
  // GNU magic is "ustar  " plus its NUL; POSIX is "ustar", NUL, "00"; either way 8 bytes at offset
  // 257.
  std::copy_n(magic ? magic : posix ? "ustar\0" "00" : "ustar  ", 8, h.begin() + 257);
  // While summing, the checksum field counts as eight spaces, as the tar checksum is defined.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (auto b : h) sum += b;
  // Six octal digits, then a NUL, with the space from the fill left last; the sum is at most 512 ×
  // 255 = 130560, 0377000 octal, so six digits always suffice.
  std::snprintf(field, sizeof field, "%06o", checksum.value_or(sum));
  std::copy_n(field, 7, h.begin() + 148);
  return h;
}

// Sets the checksum of a header changed after it was made.
void redo_checksum(Bytes& h) {
  // Needed after any edit to a finished header (the prefix or size field below), else the reader
  // would refuse it for its checksum.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (auto b : h) sum += b;
  char field[16];
  std::snprintf(field, sizeof field, "%06o", sum);
  std::copy_n(field, 7, h.begin() + 148);
}

// Pads to the next 512-byte boundary: a 5-byte content gives 512 + 5 = 517, rounded to 1024; with
// no content the header alone stays 512.
void add(Bytes& tar, Bytes block, std::string_view content = {}) {
  append(tar, block);
  append(tar, as_bytes(content));
  tar.resize((tar.size() + 511) / 512 * 512, 0);
}

// Two zero blocks mark the end of a tar archive; without them the reader reports a truncation.
Bytes end_blocks(Bytes tar) {
  tar.resize(tar.size() + 1024, 0);
  return tar;
}

// A pax record counts its own length digits; for "size" and "5" the body " size=5\n" is 8 bytes,
// so 9 is tried first and fits, giving "9 size=5\n"; a 99-byte body goes from 100 to 102.
std::string pax(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// Archives as other tools write them, read member by member.
TEST(TarGzReader, ReadsWhatPythonAndGnuTarWrite) {
  TempDir dir;
  const fs::path src = dir / "src";
  // The 120-byte directory and 84-byte file name make a path too long for the 100-byte name field
  // alone, so each tool must use a prefix, long-name or pax record.
  const std::string long_dir = std::string(120, 'd');
  fs::create_directories(src / "certs" / "001");
  fs::create_directories(src / long_dir);
  grelk::testing::write_file(src / "state.json", "{\"cas\": {}}");
  grelk::testing::write_file(src / "certs" / "001" / "cert.key", "KEY\n");
  std::string big;
  // A fixed seed keeps the 300000-byte content the same on every run.
  std::mt19937 random(3);
  while (big.size() < 300000) big.push_back(static_cast<char>('A' + random() % 26));
  grelk::testing::write_file(src / long_dir / (std::string(80, 'f') + ".pem"), big);
  ::chmod((src / "certs" / "001" / "cert.key").c_str(), 0600);

  const std::string python =
      "import sys, tarfile\n"
      "fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[1]]\n"
      "with tarfile.open(sys.argv[2], 'w:gz', format=fmt) as t:\n"
      "    t.add(sys.argv[3], arcname='.')\n";
  struct Tool {
    const char* name;
    std::vector<std::string> argv;
  } tools[] = {
      {"python gnu", {"/usr/bin/python3", "-c", python, "gnu", (dir / "a.tgz").string(), src.string()}},
      {"python pax", {"/usr/bin/python3", "-c", python, "pax", (dir / "a.tgz").string(), src.string()}},
      {"tar gnu", {"tar", "--format=gnu", "-czf", (dir / "a.tgz").string(), "-C", src.string(), "."}},
      {"tar posix", {"tar", "--format=posix", "-czf", (dir / "a.tgz").string(), "-C", src.string(), "."}},
  };
  // Every tool writes the same a.tgz in turn, read back before the next overwrites it.
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    const auto made = grelk::testing::run(tool.argv);
    ASSERT_EQ(made.status, 0) << made.err;
    auto members = read_all(grelk::testing::read_bytes(dir / "a.tgz"));
    ASSERT_TRUE(members) << members.error().message();
    std::map<std::string, Read> by_path;
    for (auto& m : *members) {
      // The tools differ in a leading "./" and a trailing slash on directories; both are stripped
      // so one set of keys serves all four.
      std::string path = m.path;
      if (path.starts_with("./")) path.erase(0, 2);
      while (path.ends_with("/")) path.pop_back();
      by_path[path] = m;
    }
    ASSERT_TRUE(by_path.count("certs/001/cert.key"));
    const Read& key = by_path["certs/001/cert.key"];
    EXPECT_EQ(key.type, TarMember::Type::File);
    // 0100600 is the regular-file type bits above the 0600 set by chmod: the full mode word, not
    // only the permissions.
    EXPECT_EQ(key.mode, 0100600u);
    EXPECT_EQ(key.content, "KEY\n");
    struct stat st {};
    ASSERT_EQ(::stat((src / "certs" / "001" / "cert.key").c_str(), &st), 0);
    EXPECT_EQ(key.mtime, st.st_mtime);
    const Read& long_file = by_path[long_dir + "/" + std::string(80, 'f') + ".pem"];
    EXPECT_EQ(long_file.content, big);
    EXPECT_EQ(by_path["certs/001"].type, TarMember::Type::Directory);
    EXPECT_EQ(by_path["state.json"].content, "{\"cas\": {}}");
  }
}

// Headers built by hand, as a crafted archive may hold them.
TEST(TarGzReader, ReadsExtendedNamesAndSizes) {
  Bytes tar;
  const std::string long_name = std::string(150, 'p') + "/" + std::string(90, 'n');
  // The pax 'x' record is not a member; its path applies to the member that follows, "short".
  add(tar, header("PaxHeaders/x", 'x', pax("path", long_name).size()), pax("path", long_name));
  add(tar, header("short", '0', 3), "abc");
  // A GNU 'L' record's size counts the name's closing NUL, which is not kept in the path.
  add(tar, header("././@LongLink", 'L', long_name.size() + 1), long_name + '\0');
  add(tar, header("cut", '0', 2), "de");
  // A POSIX header whose 90-byte name is joined to the 150-byte prefix at offset 345 with a slash.
  Bytes prefixed = header(std::string(90, 'n'), '0', 1, true);
  const std::string prefix(150, 'p');
  std::copy(prefix.begin(), prefix.end(), prefixed.begin() + 345);
  // This pax size of 5 replaces the size of 1 in the prefixed header, so "fghij" is read whole.
  add(tar, header("x", 'x', pax("size", "5").size()), pax("size", "5"));
  redo_checksum(prefixed);
  add(tar, prefixed, "fghij");
  add(tar, header("dir/", '5', 0));
  add(tar, header("link", '2', 0));
  add(tar, header("hard", '1', 0));
  // Two gzip members one after the other read as one stream, as gzip does.
  const Bytes whole = end_blocks(tar);
  // The split falls at 1024, just after the first pax header and its record, so the second gzip
  // member starts at "short"'s header.
  Bytes archive = gzip(ByteView(whole).first(1024));
  append(archive, gzip(ByteView(whole).subspan(1024)));

  auto members = read_all(archive);
  ASSERT_TRUE(members) << members.error().message();
  // Six, not eight: the pax and GNU long-name records are consumed, not returned.
  ASSERT_EQ(members->size(), 6u);
  const std::pair<std::string, std::string> expected[] = {
      {long_name, "abc"}, {long_name, "de"}, {prefix + "/" + std::string(90, 'n'), "fghij"},
      {"dir/", ""},       {"link", ""},      {"hard", ""}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*members)[i].path, expected[i].first) << i;
    EXPECT_EQ((*members)[i].content, expected[i].second) << i;
  }
  EXPECT_EQ((*members)[3].type, TarMember::Type::Directory);
  EXPECT_EQ((*members)[4].type, TarMember::Type::Symlink);
  EXPECT_EQ((*members)[5].type, TarMember::Type::Hardlink);
  EXPECT_EQ((*members)[0].mtime, 1700000000);
}

TEST(TarGzReader, RefusesMalformedArchivesSayingWhy) {
  const Bytes good = [] {
    Bytes tar;
    add(tar, header("a", '0', 5), "hello");
    return gzip(end_blocks(tar));
  }();
  auto tar_of = [](std::vector<std::pair<Bytes, std::string>> members, bool ends = true) {
    Bytes tar;
    for (auto& [h, content] : members) add(tar, h, content);
    return gzip(ends ? end_blocks(tar) : tar);
  };
  Bytes bad_size = header("a", '0', 5);
  // The digit 9 and the x are not octal.
  std::copy_n("0000000009x", 11, bad_size.begin() + 124);
  redo_checksum(bad_size);
  Bytes corrupt_crc = good;
  // The gzip trailer ends with the CRC-32 and then the length, four bytes each; size − 6 is in the
  // CRC, so one flipped bit fails the data check.
  corrupt_crc[corrupt_crc.size() - 6] ^= 1;
  Bytes trailing = good;
  append(trailing, as_bytes("junk"));
  std::vector<std::pair<Bytes, std::string>> chain;
  // Nine extended headers in a row before one member are more than the reader accepts.
  for (int i = 0; i < 9; ++i) chain.push_back({header("x", 'x', pax("mtime", "1").size()), pax("mtime", "1")});
  chain.push_back({header("a", '0', 0), ""});

  struct Case {
    const char* name;
    Bytes archive;
    std::string error;
  } cases[] = {
      {"checksum", tar_of({{header("a", '0', 5, false, 1234), "hello"}}), "tar: header checksum mismatch"},
      {"magic", tar_of({{header("a", '0', 5, false, std::nullopt, "ustar\0xx"), "hello"}}),
       "tar: header of unknown format"},
      {"size not octal", tar_of({{bad_size, "hello"}}), "tar: header field out of range"},
      {"size beyond the archive", tar_of({{header("a", '0', 077777777777), "hello"}}),
       "tar: member size 8589934591 is beyond the end of the archive"},
      {"data cut short", tar_of({{header("a", '0', 5000), "hello"}}, false), "tar: archive truncated in a"},
      {"no end blocks", tar_of({{header("a", '0', 5), "hello"}}, false), "tar: archive truncated in a header"},
      {"gzip cut short", Bytes(good.begin(), good.end() - 4), "tar: archive truncated after its end blocks"},
      {"gzip check", corrupt_crc, "gzip: incorrect data check"},
      {"bytes after gzip", trailing, "gzip: trailing bytes after the compressed data"},
      {"pax length", tar_of({{header("x", 'x', 12), "99 path=abc\n"}, {header("a", '0', 0), ""}}),
       "tar: malformed pax record"},
      {"pax size", tar_of({{header("x", 'x', pax("size", "12x").size()), pax("size", "12x")}, {header("a", '0', 0), ""}}),
       "tar: pax size out of range: 12x"},
      {"pax then end", tar_of({{header("x", 'x', pax("path", "a").size()), pax("path", "a")}}),
       "tar: archive ends after an extended header"},
      {"record chain", tar_of(chain), "tar: too many extended headers for one member"},
      {"record too large", tar_of({{header("x", 'x', 2 << 20), std::string(2 << 20, '\0')}}),
       "tar: extended header too large: 2097152 bytes"},
      {"sparse", tar_of({{header("a", 'S', 0), ""}}), "tar: sparse members are not supported"},
      {"not gzip", Bytes(as_bytes("plain text").begin(), as_bytes("plain text").end()), "invalid gzip header"},
      {"gzip in gzip", gzip(good), "invalid gzip header"},
  };
  ASSERT_TRUE(read_all(good)) << "the unchanged archive reads";
  for (const Case& c : cases) {
    // Inflated ahead, a fault shows where the reading reaches it, as in place.
    for (const Inflation inflation : {Inflation::OnCaller, Inflation::Ahead}) {
      // Inflated ahead and read in pieces, a case must fail with the same message as read whole in
      // place.
      auto read = read_all(c.archive, inflation, inflation == Inflation::Ahead);
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    }
  }
}

// A member skipped by next() without reading it leaves the stream at the
// next header; a large one comes back whole.
TEST(TarGzReader, SkipsAndReadsLargeMembers) {
  std::string big;
  std::mt19937 random(5);
  while (big.size() < 3'000'001) big.push_back(static_cast<char>(random()));
  Bytes tar;
  add(tar, header("skipped", '0', big.size()), big);
  add(tar, header("read", '0', big.size()), big);
  const Bytes archive = gzip(end_blocks(tar));
  auto reader = TarGzReader::open(archive);
  ASSERT_TRUE(reader);
  TarMember m;
  // The content of "skipped" is never read; the next call must still land on "read"'s header.
  ASSERT_TRUE(reader->next(m).value());
  EXPECT_EQ(m.path, "skipped");
  ASSERT_TRUE(reader->next(m).value());
  EXPECT_EQ(m.path, "read");
  auto content = reader->read_data();
  ASSERT_TRUE(content);
  EXPECT_EQ(as_text(content->view()), big);
  EXPECT_FALSE(reader->next(m).value());
}

// A text that inflates far past the input holding it (40 MiB of mostly
// zeros, each 4 KiB numbered) comes back whole and in order, with the room
// asked for reserved after it.
TEST(TarGzReader, ReadsATextLargerThanItsInputWholeWithRoomAfterIt) {
  // 40 MiB of zeros, with each 4096th offset written in decimal; snprintf writes at most 15 digits
  // and a NUL there.
  std::string text(std::size_t{40} << 20, '\0');
  for (std::size_t at = 0; at < text.size(); at += 4096) std::snprintf(&text[at], 16, "%zu", at);
  Bytes tar;
  add(tar, header("state.json", '0', text.size()), text);
  const Bytes archive = gzip(end_blocks(tar));
  // Asserts a ratio past 100 to one, so the content truly inflates far beyond the input.
  ASSERT_LT(archive.size(), text.size() / 100);
  for (const Inflation inflation : {Inflation::OnCaller, Inflation::Ahead}) {
    auto reader = TarGzReader::open(archive, inflation).value();
    TarMember m;
    ASSERT_TRUE(reader.next(m).value());
    auto content = reader.read_data(64);
    ASSERT_TRUE(content);
    EXPECT_TRUE(as_text(content->view()) == text);
    // Capacity must cover the 64 bytes of room as well as the 40 MiB of text.
    EXPECT_GE(content->capacity(), text.size() + 64);
    EXPECT_FALSE(reader.next(m).value());
  }
}

// Inflated ahead on a thread of its own and read piece by piece, an archive
// gives the same members and contents as read whole in place, in order,
// contents larger than the pieces included.
TEST(TarGzReader, InflatedAheadAndReadInPiecesItGivesWhatItGivesInPlace) {
  Bytes tar;
  std::mt19937 random(3);
  for (int i = 0; i < 300; ++i) {
    if (i % 7 == 0) {
      add(tar, header("dir" + std::to_string(i) + "/", '5', 0));
      continue;
    }
    // For i = 1, 51, 101, 151, 201 and 251 (none a multiple of 7) the content is about 1 MB; the
    // others are under 3000 bytes.
    std::string content(i % 50 == 1 ? 1'000'000 + random() % 1000 : random() % 3000, '\0');
    for (auto& c : content) c = static_cast<char>(random());
    add(tar, header("file" + std::to_string(i), '0', content.size()), content);
  }
  const Bytes archive = gzip(end_blocks(tar));
  // The reference: read on the caller's thread, each content whole.
  const auto expected = read_all(archive).value();
  for (const Inflation inflation : {Inflation::OnCaller, Inflation::Ahead}) {
    const auto read = read_all(archive, inflation, true).value();
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].path, expected[i].path);
      EXPECT_TRUE(read[i].content == expected[i].content) << read[i].path;
    }
  }
}

// Left with pieces inflated ahead and more to come, it stops its thread.
TEST(TarGzReader, DestroyedHalfWayItEndsItsThread) {
  Bytes tar;
  // 1000 members of 2560 bytes each with padding, so the helper has much left to inflate after the
  // first piece.
  for (int i = 0; i < 1000; ++i) add(tar, header("f" + std::to_string(i), '0', 2000), std::string(2000, 'x'));
  const Bytes archive = gzip(end_blocks(tar));
  auto reader = TarGzReader::open(archive, Inflation::Ahead).value();
  TarMember m;
  ASSERT_TRUE(reader.next(m).value());
  // The reader goes out of scope here, mid-archive; its destructor must end the helper thread
  // though input remains.
  ASSERT_FALSE(reader.read_piece().value().empty());
}

// A NUL inside a name is kept, wherever the name comes from, so that the
// name the caller checks is the one the archive shows; the NULs that pad a
// name field or end a GNU long name are not part of it.
TEST(TarGzReader, KeepsANulInsideANameForTheCallerToRefuse) {
  using namespace std::string_literals;
  Bytes tar;
  // The pax path carries a NUL inside its value, which must survive into the member's path.
  add(tar, header("PaxHeaders/x", 'x', pax("path", "state.json\0x"s).size()), pax("path", "state.json\0x"s));
  add(tar, header("state.json", '0', 0));
  // Fourteen bytes: the trailing NULs are dropped, the one between "ca.key" and "x" is kept.
  add(tar, header("././@LongLink", 'L', 14), "ca/ca.key\0x\0\0\0"s);
  add(tar, header("ca/ca.key", '0', 0));
  // Thirteen bytes ending in two NULs, both dropped, so the path is plain.
  add(tar, header("././@LongLink", 'L', 13), "certs/001/a\0\0"s);
  add(tar, header("certs/001/a", '0', 0));
  // The header's name field holds all 18 bytes; only the NUL padding after "garbage" ends the
  // name.
  add(tar, header("state.lock\0garbage"s, '0', 0));
  add(tar, header("plain", '0', 0));
  const auto members = read_all(gzip(end_blocks(tar))).value();
  const std::string expected[] = {"state.json\0x"s, "ca/ca.key\0x"s, "certs/001/a", "state.lock\0garbage"s, "plain"};
  ASSERT_EQ(members.size(), std::size(expected));
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].path, expected[i]) << i;
}

}  // namespace
}  // namespace grelk::common
