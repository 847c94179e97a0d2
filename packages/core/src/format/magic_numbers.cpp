/*
 * Finds a content type by walking a fixed table of formats from top to bottom and returning the
 * entry of the first matcher that accepts the data. The matchers are plain function pointers of
 * one signature: most are stamped out at compile time from templates that take byte patterns as
 * arguments, and the rest are written by hand for formats whose headers must be followed. They
 * read by offset through `slice`, which gives a short or empty view past the end, so a position
 * taken from the data itself needs no check of its own. Before the walk the data is classed as
 * text or binary, and text is shown only to the entries marked for it. No state is kept between
 * calls.
 */
#include "format/magic_numbers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "util/text.h"

namespace kvl {
namespace {

using Data = std::string_view;
using Matcher = bool (*)(Data);

constexpr std::string_view SPACES = " \t\n\f\r";

/// As much of that range as there is.
Data slice(Data data, std::uint64_t offset, std::size_t size) {
  // The offset is compared while it still has 64 bits, so the cast cannot cut a large one down to
  // a valid index, and `substr` does not throw for a start beyond the end. With 10 bytes of data,
  // offset 8 and size 4 give two bytes, and offset 10 gives none.
  return offset < data.size() ? data.substr(static_cast<std::size_t>(offset), size) : Data();
}

std::uint32_t big_endian(Data data, std::uint64_t offset, std::size_t size) {
  return load_big_endian<std::uint32_t>(as_bytes(slice(data, offset, size)));
}

std::uint32_t little_endian(Data data, std::uint64_t offset, std::size_t size) {
  // Goes from the last byte to the first, so that the last ends up highest. The bytes 10 01 give
  // 0x01 first, then 0x01 << 8 | 0x10 = 0x0110. A size above 4 would push the highest bytes out of
  // the result.
  std::uint32_t value = 0;
  while (size-- > 0) value = value << 8 | big_endian(data, offset + size, 1);
  return value;
}

/// A string literal as a template argument. It may hold NUL, and "?" stands for any byte.
template <std::size_t N>
struct Pattern {
  // Public because a class type can be a template argument only if its members are. N counts the
  // NUL that closes the literal, which the comparison leaves out.
  char bytes[N];

  // Not explicit, so that a bare string literal converts when it is written as a template
  // argument.
  consteval Pattern(const char (&literal)[N]) { std::copy_n(literal, N, bytes); }

  bool is_at(Data data, std::uint64_t offset) const {
    // A slice cut short by the end of the data differs in length and so never matches. A NUL
    // written in the literal does count: "OTTO\0" compares five bytes. A pattern cannot insist on
    // a real question mark.
    return std::ranges::equal(Data(bytes, N - 1), slice(data, offset, N - 1),
                              [](char wanted, char found) { return wanted == found || wanted == '?'; });
  }
};

template <std::size_t OFFSET, Pattern... ANY_OF>
bool at(Data data) {
  return (ANY_OF.is_at(data, OFFSET) || ...);
}

// A pointer held in a variable template, so that the same name can be called, put in the table or
// passed on as an argument to `all`.
template <Pattern... ANY_OF>
constexpr Matcher starts = at<0, ANY_OF...>;

template <std::size_t LIMIT, Pattern PATTERN>
bool within(Data data) {
  // LIMIT bounds where a match may begin, not where it ends: with 64, a four-byte pattern may
  // still occupy offsets 63 to 66.
  for (std::size_t offset = 0; offset < std::min(LIMIT, data.size()); ++offset) {
    if (PATTERN.is_at(data, offset)) return true;
  }
  return false;
}

template <Matcher... EACH>
bool all(Data data) {
  // Stops at the first matcher that fails, so a cheap test of the signature belongs before a
  // search.
  return (EACH(data) && ...);
}

template <bool LIBRARY>
bool is_portable_executable(Data data) {
  constexpr std::uint32_t LIBRARY_FLAG = 0x2000;
  if (!data.starts_with("MZ")) return false;
  // The four bytes at 60 say where the PE header starts. The 24 bytes taken there are the
  // signature and the COFF file header, whose flags are its last two bytes. If the field holds
  // 0x80, the header is at 128 and the flags are at 150; flags of 0x2022 contain 0x2000 and so
  // mean a library.
  const Data header = slice(data, little_endian(data, 60, 4), 24);
  return starts<"PE\0\0">(header) && ((little_endian(header, 22, 2) & LIBRARY_FLAG) != 0) == LIBRARY;
}

// A universal Mach-O file starts alike, but has its few architectures counted where a class has its version.
bool is_java_class(Data data) { return data.starts_with("\xCA\xFE\xBA\xBE") && big_endian(data, 4, 4) >= 45; }

/// An ISO media file that lists one of these brands.
template <Pattern... ANY_OF>
bool has_brand(Data data) {
  if (!starts<"\0\0\0?ftyp">(data)) return false;
  // The box's own size ends the list. The pattern above demands three zero bytes in front, so the
  // size is at most 255 and the loop stays short. A size of 24 tests offsets 8, 12, 16 and 20: the
  // main brand, the minor version, which is compared like a brand, and two compatible brands.
  for (std::size_t offset = 8; offset < big_endian(data, 0, 4); offset += 4) {
    if ((ANY_OF.is_at(data, offset) || ...)) return true;
  }
  return false;
}

// Looks at the main brand alone, whereas `has_brand` accepts a listed one too. The image entries
// that use `has_brand` come earlier in the table, so a file with the main brand "mp42" that also
// lists "avif" in a short box is an image.
template <Pattern... ANY_OF>
constexpr Matcher main_brand = all<starts<"\0\0??ftyp">, at<8, ANY_OF...>>;

bool is_quicktime(Data data) {
  // Files without an `ftyp` box are known by the type of their first atom, which follows its
  // four-byte size.
  return main_brand<"qt  ">(data) || starts<"\0???moov", "\0???mdat", "\0???free", "\0\0\0\x08wide">(data);
}

// The document type is searched for near the start instead of parsing the EBML elements that lead
// to it.
template <Pattern DOCUMENT_TYPE>
constexpr Matcher ebml = all<starts<"\x1A\x45\xDF\xA3">, within<64, DOCUMENT_TYPE>>;

// The mask keeps the eleven sync bits and the two layer bits, and ignores version and checksum. FF
// FB gives 0xFFFB & 0xFFE6 = 0xFFE2, a match; FF F1, which opens AAC, gives 0xFFE0 and is left to
// a later entry.
bool is_mp3(Data data) {
  const bool has_tag = starts<"ID3\2\0", "ID3\3\0", "ID3\4\0">(data);
  // Frames of layer III only: one of layer I can start like the byte-order mark of UTF-16.
  return has_tag || (big_endian(data, 0, 2) & 0xFFE6) == 0xFFE2;
}

bool is_flash(Data data) {
  // In the compressed forms the pattern reaches the first bytes of the compressed stream. The
  // uncompressed form has only three letters to show, so its length field must equal the size of
  // the data too; a mere prefix of such a file is not recognised.
  return starts<"CWS?????\x78", "ZWS?????????\x5D\0\0">(data) ||
         (data.starts_with("FWS") && little_endian(data, 4, 4) == data.size());
}

constexpr Matcher is_compound_file = starts<"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1">;

/// A compound file with a stream of this UTF-16 name near the start of its directory.
template <Pattern NAME>
bool has_stream(Data data) {
  if (!is_compound_file(data)) return false;
  // The field at 30 is the exponent of the sector size: 12 means 4096, and anything else is taken
  // as 512.
  const std::uint64_t sector_size = little_endian(data, 30, 2) == 12 ? 4096 : 512;
  // The field at 48 numbers the directory's first sector. Sector 0 follows a header that fills one
  // sector, hence the added one: sector 1 of 512 bytes is at (1 + 1) * 512 = 1024. The sum has 64
  // bits, so a field of 0xFFFFFFFF does not wrap round to the header.
  return within<4096, NAME>(slice(data, (little_endian(data, 48, 4) + std::uint64_t{1}) * sector_size, 4096));
}

// A local file header has 30 fixed bytes before the name. A first member stored uncompressed and
// without an extra field has its contents right after its name, which is why some patterns run
// "mimetype" and the type together.
template <Pattern... ANY_OF>
constexpr Matcher first_zip_member = all<starts<"PK\3\4">, at<30, ANY_OF...>>;

/// A ZIP file with a member near its start whose name begins so.
template <Pattern NAME>
bool has_zip_member(Data data) {
  if (!data.starts_with("PK\3\4")) return false;
  const Data head = data.substr(0, 32 * 1024);
  // Headers are found by their signature, not by adding up the sizes they state. Offset 0 was
  // checked above, and each search starts one byte further on, so the loop ends. A signature that
  // turns up inside a member's data does no harm unless the name fits as well.
  for (std::size_t header = 0; header != Data::npos; header = head.find("PK\3\4", header + 1)) {
    if (NAME.is_at(head, header + 30)) return true;
  }
  return false;
}

// The first member must have one of the usual names, so an archive that opens with "readme.txt"
// stays a plain ZIP file even if it has a folder "word/" further on.
template <Pattern FOLDER>
constexpr Matcher office_open_xml =
    all<first_zip_member<"[Content_Types].xml", "_rels/", "docProps/", FOLDER>, has_zip_member<FOLDER>>;

// The type's last word starts at 30 + 43 = 73, after the fixed header and the 43 characters of the
// pattern before it. Only its beginning is compared, so "text" also covers "text-template".
template <Pattern KIND>
constexpr Matcher open_document = all<first_zip_member<"mimetypeapplication/vnd.oasis.opendocument.">, at<73, KIND>>;

Data start_of_markup(Data data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  // The cut comes before the trimming, so that neither long white space nor an unclosed comment
  // makes the callers read beyond 4096 bytes.
  return trim_start(data.substr(0, 4096), SPACES);
}

// Only a whole document counts. A comment proves nothing: scripts and style sheets may open with "<!--" too.
bool is_html(Data data) {
  Data rest = start_of_markup(data);
  while (rest.starts_with("<!--") || rest.starts_with("<?xml")) {
    const std::string_view closer = rest[1] == '!' ? "-->" : "?>";
    const std::size_t end = rest.find(closer);
    if (end == Data::npos) return false;
    // Each round drops one comment or declaration and the space after it. In "<!-- a --><html>"
    // the closer is at 7, so the rest starts at 10 with "<html>".
    rest = trim_start(rest.substr(end + closer.size()), SPACES);
  }
  constexpr std::string_view OPENERS[] = {"<!doctype html", "<html", "<head", "<body"};
  return std::ranges::any_of(OPENERS, [rest](std::string_view opener) {
    // The character after the opener must end the name, or "<header>" would pass for "<head". The
    // size is compared first because that character is then read.
    return rest.size() > opener.size() && equals_ignoring_case(rest.substr(0, opener.size()), opener) &&
           (rest[opener.size()] == '>' || SPACES.contains(rest[opener.size()]));
  });
}

bool is_xml(Data data) { return start_of_markup(data).starts_with("<?xml"); }

// The interpreter matters: "#!/usr/bin/env node" opens JavaScript.
bool is_shell_script(Data data) {
  if (!data.starts_with("#!")) return false;
  const Data line = slice(data, 2, 128);
  // Without a line break, `find_first_of` gives npos and the whole slice is used.
  for (const std::string_view word : split(line.substr(0, line.find_first_of("\r\n")), ' ')) {
    const std::string_view program = word.substr(word.rfind('/') + 1);
    // Skips what only leads to the interpreter. In "#!/usr/bin/env -S bash", "env" and "-S" are
    // passed over and "bash" decides; the first word that is not skipped settles the answer either
    // way.
    if (program.empty() || program == "env" || word.starts_with('-')) continue;
    constexpr std::string_view SHELLS[] = {"sh", "ash", "bash", "csh", "dash", "fish", "ksh", "tcsh", "zsh"};
    return std::ranges::find(SHELLS, program) != std::end(SHELLS);
  }
  return false;
}

struct Format {
  std::string_view content_type;
  Matcher matches;
  // Whether the entry is tried on data that looks like text. It allows text but does not demand
  // it.
  bool may_be_text = false;
};

constexpr bool MAY_BE_TEXT = true;

// The first match wins, so a format stands before the container it is built on.
constexpr Format FORMATS[] = {
    // Programs and certificates
    {"application/wasm", starts<"\0asm">},
    {"application/x-executable", starts<"\177ELF">},
    {"application/vnd.microsoft.portable-executable", is_portable_executable<false>},
    {"application/vnd.microsoft.portable-executable", is_portable_executable<true>},
    {"application/java", is_java_class},
    {"application/x-llvm", starts<"BC\xC0\xDE", "\xDE\xC0\x17\x0B">},
    {"application/x-mach-binary",
     starts<"\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE", "\xCA\xFE\xBA\xBE">},
    {"application/vnd.android.dex", starts<"dex\n0??\0">},
    {"application/vnd.android.dey", starts<"dey\n0??\0">},
    {"application/x-x509-ca-cert", starts<"\x30\x82??\x30\x82", "\x30\x82??\x30\x81">},
    // COFF objects for x86, x86-64 and ARM64
    {"application/x-executable", all<starts<"\x4C\x01", "\x64\x86", "\x64\xAA">, at<16, "\0\0">>},
    {"application/x-x509-ca-cert", starts<"-----BEGIN CERTIFICATE-----">, MAY_BE_TEXT},

    // Books
    {"application/epub+zip", first_zip_member<"mimetypeapplication/epub+zip">},
    {"application/x-mobipocket-ebook", at<60, "BOOKMOBI">},

    // Images
    {"image/jpeg", starts<"\xFF\xD8\xFF">},
    {"image/jp2", starts<"\0\0\0\x0CjP  \r\n\x87\n">},
    {"image/png", starts<"\x89PNG\r\n\x1A\n">},
    {"image/gif", starts<"GIF87a", "GIF89a">},
    {"image/webp", starts<"RIFF????WEBP">},
    {"image/x-canon-cr2", starts<"II*\0????CR\2", "MM\0*????CR\2">},
    {"image/tiff", starts<"II*\0", "MM\0*", "II+\0", "MM\0+">},
    {"image/bmp", all<starts<"BM">, at<15, "\0\0\0">>},
    {"image/vnd.ms-photo", starts<"II\xBC\1">},
    {"image/vnd.adobe.photoshop", starts<"8BPS\0\1", "8BPS\0\2">},
    {"image/vnd.microsoft.icon", starts<"\0\0\1\0?\0">},
    {"image/heif", has_brand<"heic", "heix", "heim", "heis", "hevc", "hevx">},
    {"image/avif", has_brand<"avif", "avis">},
    {"image/jxl", starts<"\xFF\x0A", "\0\0\0\x0CJXL \r\n\x87\n">},
    {"image/openraster", first_zip_member<"mimetypeimage/openraster">},
    {"image/vnd.djvu", starts<"AT&TFORM????DJV">},

    // Video
    {"video/mp4", main_brand<"iso?", "mp4?", "avc1", "dash", "cmf?", "mmp4", "MSNV", "XAVC", "ND??", "F4V ", "f4v ">},
    {"video/x-m4v", main_brand<"M4V?">},
    {"video/x-matroska", ebml<"matroska">},
    {"video/webm", ebml<"webm">},
    {"video/quicktime", is_quicktime},
    {"video/x-msvideo", starts<"RIFF????AVI ">},
    {"video/x-ms-wmv", starts<"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9">},
    {"video/mpeg", starts<"\0\0\1\xBA", "\0\0\1\xB3">},
    {"video/x-flv", starts<"FLV\1">},

    // Audio
    {"audio/midi", starts<"MThd\0\0\0\6">},
    {"audio/mpeg", is_mp3},
    {"audio/m4a", main_brand<"M4A ", "M4B ">},
    {"audio/opus", all<starts<"OggS\0">, at<28, "OpusHead">>},
    {"audio/ogg", starts<"OggS\0">},
    {"audio/x-flac", starts<"fLaC?\0\0\x22">},
    {"audio/x-wav", starts<"RIFF????WAVE">},
    {"audio/amr", starts<"#!AMR\n">},
    {"audio/aac", starts<"\xFF\xF0", "\xFF\xF1", "\xFF\xF8", "\xFF\xF9">},
    {"audio/x-aiff", starts<"FORM????AIFF", "FORM????AIFC">},
    {"audio/x-dsf", starts<"DSD \x1C\0\0\0">},
    {"audio/x-ape", starts<"MAC ?\x0E", "MAC ?\x0F">},

    // Fonts
    {"application/font-woff", starts<"wOFF\0\1\0\0", "wOFFOTTO", "wOFFtrue">},
    {"application/font-woff", starts<"wOF2\0\1\0\0", "wOF2OTTO", "wOF2true", "wOF2ttcf">},
    {"application/font-sfnt", starts<"\0\1\0\0\0", "true\0">},
    {"application/font-sfnt", starts<"OTTO\0">},

    // Office documents
    {"application/msword", has_stream<"W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0">},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", office_open_xml<"word/">},
    {"application/vnd.ms-excel", has_stream<"W\0o\0r\0k\0b\0o\0o\0k\0">},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", office_open_xml<"xl/">},
    {"application/vnd.ms-powerpoint", has_stream<"P\0o\0w\0e\0r\0P\0o\0i\0n\0t\0">},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", office_open_xml<"ppt/">},
    {"application/vnd.oasis.opendocument.text", open_document<"text">},
    {"application/vnd.oasis.opendocument.spreadsheet", open_document<"spreadsheet">},
    {"application/vnd.oasis.opendocument.presentation", open_document<"presentation">},

    // Archives and other containers
    {"application/epub+zip", has_zip_member<"META-INF/container.xml">},
    {"application/zip", starts<"PK\3\4", "PK\5\6", "PK\7\x08">},
    {"application/x-tar", at<257, "ustar\0", "ustar  \0">},
    {"application/x-par2", starts<"PAR2\0PKT">},
    {"application/vnd.rar", starts<"Rar!\x1A\7\0", "Rar!\x1A\7\1\0">},
    {"application/gzip", starts<"\x1F\x8B\x08">},
    {"application/x-bzip2", starts<"BZh?1AY&SY", "BZh?\x17\x72\x45\x38\x50\x90">},
    {"application/vnd.bzip3", starts<"BZ3v1">},
    {"application/x-7z-compressed", starts<"7z\xBC\xAF\x27\x1C">},
    {"application/x-xz", starts<"\3757zXZ\0">},
    {"application/pdf", starts<"%PDF-?.">, MAY_BE_TEXT},
    {"application/x-shockwave-flash", is_flash},
    {"application/rtf", starts<"{\\rtf">, MAY_BE_TEXT},
    // Embedded OpenType
    {"application/octet-stream", all<at<34, "LP">, at<8, "\0\0\1\0", "\1\0\2\0", "\2\0\2\0">>},
    {"application/postscript", starts<"%!PS">, MAY_BE_TEXT},
    {"application/vnd.sqlite3", starts<"SQLite format 3\0">},
    {"application/x-nintendo-nes-rom", starts<"NES\x1A">},
    {"application/x-google-chrome-extension", starts<"Cr24?\0\0\0">},
    {"application/vnd.ms-cab-compressed", starts<"MSCF\0\0\0\0", "ISc(???\1", "ISc(???\2", "ISc(???\4">},
    {"application/vnd.debian.binary-package", starts<"!<arch>\ndebian-binary">},
    {"application/x-unix-archive", starts<"!<arch>\n">, MAY_BE_TEXT},
    {"application/x-compress", starts<"\x1F\x9D", "\x1F\xA0">},
    {"application/x-lzip", starts<"LZIP\1">},
    {"application/x-rpm", starts<"\xED\xAB\xEE\xDB">},
    {"application/dicom", at<128, "DICM\2\0">},
    {"application/zstd", starts<"\x28\xB5\x2F\xFD">},
    {"application/x-lz4", starts<"\x04\x22\x4D\x18", "\x02\x21\x4C\x18">},
    {"application/x-ole-storage", is_compound_file},
    {"application/x-cpio", starts<"070701", "070702", "070707", "\xC7\x71", "\x71\xC7">},

    // Text
    {"text/html", is_html, MAY_BE_TEXT},
    {"text/xml", is_xml, MAY_BE_TEXT},
    {"text/x-shellscript", is_shell_script, MAY_BE_TEXT},
};
// Must be changed along with the table whenever an entry is added or removed.
static_assert(std::size(FORMATS) == 96);

// Holds for any encoding that extends ASCII. Binary formats give themselves away early, by a control character in
// their header or by 0xFF as their first byte.
bool looks_like_text(Data data) {
  std::uint8_t binary = data.starts_with('\xFF');
  // No branch and no early exit, so that the loop is vectorised.
  for (const std::uint8_t byte : as_bytes(data.substr(0, 512))) {
    // Counts control characters as binary, except tab to carriage return and escape. Bytes from
    // 0x7F up pass, so the PNG signature is given away by its 0x1A and not by its 0x89.
    binary |= static_cast<std::uint8_t>((byte < '\t') | ((byte > '\r') & (byte < ' ') & (byte != '\x1B')));
  }
  // Empty data counts as text.
  return binary == 0;
}

}  // namespace

std::optional<std::string_view> content_type_by_magic_number(ByteView data) {
  // Settled once, before the loop, since it is the same for every entry.
  const bool is_text = looks_like_text(as_text(data));
  for (const Format& format : FORMATS) {
    // A PDF is found whether or not its first 512 bytes hold control characters, while a text that
    // happens to start with "BM" never reaches the bitmap's matcher. The result refers to a string
    // literal in the table, so it outlives `data`.
    if ((format.may_be_text || !is_text) && format.matches(as_text(data))) return format.content_type;
  }
  return std::nullopt;
}

}  // namespace kvl
