// The dialog templates as linked into a program, read back byte by byte:
// styles, extended styles, captions, fonts, ids, rectangles, control classes
// and their order, help ids and creation data, and nothing after the last
// control; the picture's size and depth; the manifest and version.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "resources/resource.h"

namespace {

// Control classes of a template: predefined ones as atoms ("#N"), others by
// name.
const char* const kButton = "#128";
// Predefined classes, stored as ordinals; the test compares them as the "#N" strings that
// TextOrNumber returns.
const char* const kEdit = "#129";
const char* const kStatic = "#130";
const char* const kComboBox = "#133";
// Class names are compared exactly, so their case matters.
const char* const kProgress = "MSCTLS_PROGRESS32";  // the resource compiler writes names in capitals

// The fields of one control as read from the template. The expected cases give the first nine
// fields, so helpId and creationBytes default to 0.
struct Item {
  int32_t id;
  std::string className;
  std::string text;  // "#129" for a resource number
  uint32_t style;
  uint32_t exStyle;
  int16_t x, y, cx, cy;
  uint32_t helpId = 0;      // extended templates only
  uint16_t creationBytes = 0;
};

// charset comes last, so expected entries give it after the controls: 0 for classic templates,
// which have no charset field.
struct Template {
  bool extended;
  uint32_t style;
  uint32_t exStyle;
  int16_t cx, cy;
  std::string caption;
  uint16_t pointSize;
  std::string face;
  std::vector<Item> items;
  uint8_t charset;  // of the font; extended templates only
};

// Fields that every template leaves at their defaults, read all the same.
struct TemplateRest {
  uint32_t helpId;
  int16_t x, y;
  std::string menu, windowClass;
  uint16_t weight;
  uint8_t italic;
  // Bytes still unread after the last control, expected to be 0 so that nothing trails the
  // template.
  size_t bytesAfterLastItem;
};

// Reads a template resource; every read is checked against its size.
class Reader {
 public:
  // start is given the value of p, which is declared before it and so already set; offsets for
  // alignment count from the resource's first byte.
  Reader(const uint8_t* data, size_t size) : p(data), end(data + size) {}
  bool ok() const { return good; }
  size_t Left() const { return static_cast<size_t>(end - p); }
  // When too few bytes are left, Take sets good to false and v stays 0. The failure persists, so
  // callers check ok() once at the end.
  uint8_t Byte() {
    uint8_t v = 0;
    Take(&v, 1);
    return v;
  }
  uint16_t Word() {
    uint16_t v = 0;
    Take(&v, 2);
    return v;
  }
  uint32_t Dword() {
    uint32_t v = 0;
    Take(&v, 4);
    return v;
  }
  // A text or a number (0xFFFF then the number, given as "#N").
  std::string TextOrNumber() {
    const uint16_t first = Word();
    if (first == 0xFFFF) return "#" + std::to_string(Word());
    std::string s;
    for (uint16_t c = first; c != 0 && good; c = Word()) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
  }
  // Reads one 16-bit word at a time until the offset is a multiple of 4; an offset of 42 reads one
  // word and reaches 44.
  void AlignToDword() {
    while (good && Offset() % 4 != 0) Word();
  }
  // Copies into a throwaway buffer so that skipping is bounds-checked the same way as every other
  // read.
  void Skip(size_t n) {
    std::vector<uint8_t> sink(n);
    Take(sink.data(), n);
  }

 private:
  size_t Offset() const { return static_cast<size_t>(p - start); }
  void Take(void* out, size_t n) {
    if (static_cast<size_t>(end - p) < n) {
      good = false;
      return;
    }
    std::memcpy(out, p, n);
    p += n;
  }
  const uint8_t* p;
  const uint8_t* end;
  const uint8_t* start = p;
  bool good = true;
};

// Reads a dialog resource of the running program. Returns false when the resource is missing or
// any read ran past its size.
bool LoadTemplate(int id, Template* t, TemplateRest* rest) {
  HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(id), reinterpret_cast<LPCSTR>(RT_DIALOG));
  if (found == nullptr) return false;
  const uint8_t* data = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, found)));
  const size_t size = SizeofResource(nullptr, found);
  Reader r(data, size);
  const uint16_t version = r.Word(), signature = r.Word();
  // An extended template starts with version 1 and signature 0xFFFF, then gives the help id and
  // the extended style before the style. A classic template has no such header, so reading starts
  // again at byte 0 with the style first.
  t->extended = version == 1 && signature == 0xFFFF;
  if (t->extended) {
    rest->helpId = r.Dword();
    t->exStyle = r.Dword();
    t->style = r.Dword();
  } else {
    r = Reader(data, size);
    t->style = r.Dword();
    t->exStyle = r.Dword();
  }
  // The control count read here sets how many times the loop below runs.
  const uint16_t count = r.Word();
  rest->x = static_cast<int16_t>(r.Word());
  rest->y = static_cast<int16_t>(r.Word());
  t->cx = static_cast<int16_t>(r.Word());
  t->cy = static_cast<int16_t>(r.Word());
  rest->menu = r.TextOrNumber();
  rest->windowClass = r.TextOrNumber();
  t->caption = r.TextOrNumber();
  // Font fields are present only with DS_SETFONT; extended templates add weight, italic and
  // charset. Without DS_SETFONT, pointSize and face keep the caller's zeroed values.
  if (t->style & DS_SETFONT) {
    t->pointSize = r.Word();
    if (t->extended) {
      rest->weight = r.Word();
      rest->italic = r.Byte();
      t->charset = r.Byte();
    }
    t->face = r.TextOrNumber();
  }
  // Stops early once a read has failed, so a truncated template does not keep reading zeros.
  for (uint16_t i = 0; i < count && r.ok(); ++i) {
    // Each control starts on a 4-byte boundary.
    r.AlignToDword();
    Item item{};
    if (t->extended) {
      item.helpId = r.Dword();
      item.exStyle = r.Dword();
      item.style = r.Dword();
    } else {
      item.style = r.Dword();
      item.exStyle = r.Dword();
    }
    item.x = static_cast<int16_t>(r.Word());
    item.y = static_cast<int16_t>(r.Word());
    item.cx = static_cast<int16_t>(r.Word());
    item.cy = static_cast<int16_t>(r.Word());
    // Extended ids are 32 bits and classic ids 16 bits, sign-extended, so 0xFFFF reads as the -1
    // the expected static controls give.
    item.id = t->extended ? static_cast<int32_t>(r.Dword()) : static_cast<int16_t>(r.Word());
    item.className = r.TextOrNumber();
    item.text = r.TextOrNumber();
    // A word gives the byte count of the creation data; those bytes are skipped but their count is
    // kept for comparison.
    item.creationBytes = r.Word();
    r.Skip(item.creationBytes);
    t->items.push_back(item);
  }
  rest->bytesAfterLastItem = r.Left();
  return r.ok();
}

// Used by EXPECT_EQ on controls; operator<< below prints both sides, with styles in hex, when they
// differ.
bool operator==(const Item& a, const Item& b) {
  return a.id == b.id && a.className == b.className && a.text == b.text && a.style == b.style &&
         a.exStyle == b.exStyle && a.x == b.x && a.y == b.y && a.cx == b.cx && a.cy == b.cy &&
         a.helpId == b.helpId && a.creationBytes == b.creationBytes;
}

std::ostream& operator<<(std::ostream& out, const Item& i) {
  return out << "{id " << i.id << " class " << i.className << " \"" << i.text << "\" style 0x" << std::hex
             << i.style << " ex 0x" << i.exStyle << std::dec << " " << i.x << "," << i.y << "," << i.cx << ","
             << i.cy << " help " << i.helpId << " creation " << i.creationBytes << "}";
}

TEST(Resources, DialogTemplatesAreExactlyAsDesigned) {
  const uint32_t kProgressStyle = 0x80C800C0;  // popup, caption, system menu, modal frame, font
  // Classic templates leave charset at 0, since they carry no charset; only the extended template
  // expects DEFAULT_CHARSET.
  const struct {
    int id;
    Template expected;
  } cases[] = {
      {IDD_DOWNLOAD,
       {false, kProgressStyle, 0, 276, 68, "Zarkhold Auto Patch", 8, "MS Sans Serif",
        {{1007, kButton, "Postpone patch", 0x50010000, 0, 107, 47, 69, 14},
         {1008, kStatic, "Connecting to Server....", 0x50020000, 0, 6, 7, 265, 8},
         {IDC_DOWNLOAD_BAR, kProgress, "", 0x50000001, 0, 6, 19, 264, 10},
         {IDC_DOWNLOAD_STATUS, kStatic, "", 0x50020000, 0, 6, 33, 265, 8}},
        0}},
      {IDD_SEARCH_PROGRESS,
       {false, kProgressStyle, 0, 186, 62, "Zarkhold Auto Patch", 8, "MS Sans Serif",
        {{2, kButton, "Cancel", 0x50010000, 0, 65, 41, 50, 14},
         {-1, kStatic, "Now looking for a patch server. Please wait....", 0x50020000, 0, 7, 7, 172, 28}},
        0}},
      {IDD_PATCHING_PROGRESS,
       {false, kProgressStyle, 0, 186, 82, "Zarkhold Auto Patch", 8, "MS Sans Serif",
        {{2, kButton, "Cancel", 0x50010000, 0, 63, 61, 50, 14},
         {-1, kStatic, "Currently patching. This will take only a short moment. Please Wait...", 0x50020000, 0, 7,
          7, 172, 26},
         {IDC_PATCHING_STEP, kStatic, "", 0x50020000, 0, 7, 35, 172, 8},
         {IDC_PATCHING_BAR, kProgress, "", 0x50000008, 0, 7, 46, 172, 10}},
        0}},
      {IDD_SERVER_SELECTION,
       {true, 0x90C000C0, 0, 249, 171, "Zarkhold", 8, "System",
        {{1014, kEdit, "", 0x58810080, 0, 132, 19, 113, 12},
         {1013, kButton, "I'm behind a Proxy", 0x50010003, 0, 78, 37, 122, 8},
         {1008, kButton, "Button1", 0x50010000, 0, 78, 141, 167, 11},
         {1, kButton, "Connect", 0x50010001, 0, 78, 154, 43, 11},
         {2, kButton, "Cancel", 0x50010000, WS_EX_TRANSPARENT, 199, 154, 46, 11},
         {1009, kComboBox, "", 0x50210002, 0, 132, 5, 113, 126},
         {1010, kStatic, "Static", 0x50020000, 0, 78, 9, 52, 8},
         {-1, kStatic, "#129", 0x5000000E, 0, 1, 1, 72, 175},
         {1011, kStatic, "Static", 0x50020000, 0, 78, 54, 167, 26},
         {1006, kStatic, "Static", 0x50020000, 0, 78, 84, 167, 51},
         {1012, kStatic, "Patch Server", 0x50020000, 0, 78, 23, 52, 8}},
        DEFAULT_CHARSET}},
  };
  for (const auto& c : cases) {
    // Zero-initialised, so fields a template does not carry compare as 0.
    Template t{};
    TemplateRest rest{};
    ASSERT_TRUE(LoadTemplate(c.id, &t, &rest)) << "template " << c.id;
    const Template& e = c.expected;
    EXPECT_EQ(t.extended, e.extended) << c.id;
    EXPECT_EQ(t.style, e.style) << c.id << std::hex << " style 0x" << t.style;
    EXPECT_EQ(t.exStyle, e.exStyle) << c.id;
    EXPECT_EQ(t.cx, e.cx) << c.id;
    EXPECT_EQ(t.cy, e.cy) << c.id;
    EXPECT_EQ(t.caption, e.caption) << c.id;
    EXPECT_EQ(t.pointSize, e.pointSize) << c.id;
    EXPECT_EQ(t.face, e.face) << c.id;
    EXPECT_EQ(t.charset, e.charset) << c.id;
    EXPECT_EQ(rest.helpId, 0u) << c.id;
    EXPECT_EQ(rest.x, 0) << c.id;
    EXPECT_EQ(rest.y, 0) << c.id;
    EXPECT_EQ(rest.menu, "") << c.id;
    EXPECT_EQ(rest.windowClass, "") << c.id;
    EXPECT_EQ(rest.weight, 0) << c.id;
    EXPECT_EQ(rest.italic, 0) << c.id;
    EXPECT_EQ(rest.bytesAfterLastItem, 0u) << c.id;
    // ASSERT here so the loop below never indexes past the controls that were actually read.
    ASSERT_EQ(t.items.size(), e.items.size()) << c.id;
    for (size_t i = 0; i < e.items.size(); ++i) EXPECT_EQ(t.items[i], e.items[i]) << c.id << " control " << i;
  }
}

TEST(Resources, PictureManifestAndVersionArePresent) {
  // A bitmap resource starts directly with BITMAPINFOHEADER, with no file header in front.
  HRSRC picture = FindResourceA(nullptr, MAKEINTRESOURCEA(IDB_SERVER_PICTURE), reinterpret_cast<LPCSTR>(RT_BITMAP));
  ASSERT_NE(picture, nullptr);
  ASSERT_GE(SizeofResource(nullptr, picture), sizeof(BITMAPINFOHEADER));
  BITMAPINFOHEADER header;
  std::memcpy(&header, LockResource(LoadResource(nullptr, picture)), sizeof header);
  EXPECT_EQ(header.biWidth, 144);
  EXPECT_EQ(header.biHeight, 350);
  EXPECT_EQ(header.biBitCount, 8);
  EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
  // At 8 bits per pixel the palette has 256 entries of 4 bytes each. Rows of 144 one-byte pixels
  // are already a multiple of 4 wide, so with a 40-byte header the data must hold at least 40 +
  // 1024 + 50400 = 51464 bytes.
  EXPECT_GE(SizeofResource(nullptr, picture), sizeof header + 256 * 4 + 144 * 350);

  // Type 24 is RT_MANIFEST; id 1 is the manifest a program uses for itself.
  HRSRC manifest = FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(LockResource(LoadResource(nullptr, manifest))),
                         SizeofResource(nullptr, manifest));
  for (const char* part : {"level=\"asInvoker\"", "Microsoft.Windows.Common-Controls", "<dpiAware"})
    EXPECT_NE(text.find(part), std::string::npos) << part;

  // The version resource is read from the program's own file on disk.
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  DWORD ignored = 0;
  std::vector<char> info(GetFileVersionInfoSizeA(self, &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(GetFileVersionInfoA(self, 0, static_cast<DWORD>(info.size()), info.data()));
  char* name = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904b0\\OriginalFilename",
                             reinterpret_cast<void**>(&name), &length));
  EXPECT_STREQ(name, "Z3K Patch.exe");
}

}  // namespace
