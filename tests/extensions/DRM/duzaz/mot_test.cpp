// MOT: slide shows sent as data groups made here from the MOT layouts (header core and
// parameters, segmentation, directories; gzip bodies from zlib), decoded into files byte for
// byte; hostile names, sizes and bodies refused or cleaned, nothing written outside the folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>

#include "extensions/DRM/duzaz/datadecoding/MOT.h"
#include "tests/extensions/DRM/duzaz/dab_groups.h"
#include "tests/test_util.h"

namespace {

using bytes = std::vector<uint8_t>;
using dabtest::Bits;
using dabtest::Crc16;

// One MOT data group: CRC, segment and user access fields, the transport ID, one segment.
bytes Group(int type, int tid, int segnum, bool last, const bytes &seg, bool crc = true) {
    bytes g = {uint8_t((crc ? 0x40 : 0) | 0x20 | 0x10 | type), 0x00};
    g.push_back(uint8_t((last ? 0x80 : 0) | (segnum >> 8))), g.push_back(uint8_t(segnum));
    g.push_back(0x10 | 2), g.push_back(uint8_t(tid >> 8)), g.push_back(uint8_t(tid));
    g.push_back(uint8_t(seg.size() >> 8) & 0x1F), g.push_back(uint8_t(seg.size()));
    g.insert(g.end(), seg.begin(), seg.end());
    if (crc) {
        const uint16_t c = Crc16(g);
        g.push_back(uint8_t(c >> 8)), g.push_back(uint8_t(c));
    }
    return g;
}

// A MOT header: the 7-byte core, then ContentName (character set 0).
bytes Header(size_t bodySize, int ctype, int subtype, const std::string &name) {
    bytes params = {uint8_t(0xC0 | 12)};
    const size_t len = name.size() + 1;
    if (len > 127) params.push_back(uint8_t(0x80 | len >> 8));  // the 15-bit length
    params.push_back(uint8_t(len & (len > 127 ? 0xFF : 0x7F)));
    params.push_back(0x00);
    params.insert(params.end(), name.begin(), name.end());
    const size_t hs = 7 + params.size();
    bytes h(7);
    h[0] = uint8_t(bodySize >> 20), h[1] = uint8_t(bodySize >> 12), h[2] = uint8_t(bodySize >> 4);
    h[3] = uint8_t((bodySize & 0x0F) << 4 | (hs >> 9));
    h[4] = uint8_t(hs >> 1);
    h[5] = uint8_t((hs & 1) << 7 | (ctype & 0x3F) << 1 | (subtype >> 8));
    h[6] = uint8_t(subtype);
    h.insert(h.end(), params.begin(), params.end());
    return h;
}

std::vector<bytes> Segments(const bytes &b, size_t size) {
    std::vector<bytes> s;
    for (size_t at = 0; at < b.size(); at += size) s.emplace_back(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + size)));
    if (s.empty()) s.push_back({});
    return s;
}

// Header groups then body groups of one object, in the order given by `order` (body indices).
std::vector<bytes> ObjectGroups(int tid, const std::string &name, int ctype, int sub, const bytes &body, size_t seg,
                                std::vector<int> order = {}) {
    std::vector<bytes> g;
    g.push_back(Group(3, tid, 0, true, Header(body.size(), ctype, sub, name)));
    const std::vector<bytes> s = Segments(body, seg);
    if (order.empty())
        for (int i = 0; i < int(s.size()); i++) order.push_back(i);
    for (int i : order) g.push_back(Group(4, tid, i, i + 1 == int(s.size()), s[size_t(i)]));
    return g;
}

bytes Picture(const char *magic, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    bytes b(magic, magic + strlen(magic));
    while (b.size() < n) b.push_back(uint8_t(rng()));
    return b;
}

bytes Gzip(const bytes &in, const char *name = nullptr) { return dabtest::Deflate(in, 31, name); }

struct Rig {
    std::string dir = testutil::make_temp_dir("mot");
    std::string folder = dir + "/data";
    CMOTDABDec dec;
    std::vector<std::string> told;
    Rig() {
        mkdir(folder.c_str(), 0755);
        dec.SetOutput(folder, "drm.ch0_", [](const std::string &n, void *a) { static_cast<Rig *>(a)->told.push_back(n); },
                      this);
    }
    void Send(const std::vector<bytes> &groups) {
        for (const bytes &g : groups) dec.AddDataUnit(Bits(g));
    }
    bytes File(const std::string &name) {
        std::ifstream f(folder + "/drm.ch0_" + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        const std::string t = s.str();
        return bytes(t.begin(), t.end());
    }
    // Every file under the test's folder, as paths relative to it.
    std::vector<std::string> Files(const std::string &sub = "") {
        std::vector<std::string> out;
        if (DIR *d = opendir((dir + sub).c_str())) {
            for (dirent *e; (e = readdir(d));) {
                const std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                if (e->d_type == DT_DIR) {
                    for (auto &f : Files(sub + "/" + n)) out.push_back(f);
                } else {
                    out.push_back(sub + "/" + n);
                }
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(ExtensionsDrmMot, SlideShowInHeaderMode) {
    Rig r;
    const bytes jpeg = Picture("\xFF\xD8\xFF\xE0", 5000, 1), png = Picture("\x89PNG\r\n\x1a\n", 3000, 2);
    // The body's last (shorter) segment first, a repeat, then the header after the body.
    std::vector<bytes> g = ObjectGroups(0x1234, "cat.jpg", 2, 1, jpeg, 1000, {4, 0, 0, 2, 1, 3});
    std::rotate(g.begin(), g.begin() + 1, g.end());  // header last
    r.Send(g);
    EXPECT_EQ(r.File("cat.jpg"), jpeg);
    r.Send(ObjectGroups(0x1234, "cat.jpg", 2, 1, jpeg, 1000));  // the carousel again: written once
    // A gzip'd PNG whose header carries a name and a header CRC.
    r.Send(ObjectGroups(0x2000, "dog.png", 2, 3, Gzip(png, "dog.png"), 700));
    EXPECT_EQ(r.File("dog.png"), png);
    EXPECT_EQ(r.told, (std::vector<std::string>{"drm.ch0_cat.jpg", "drm.ch0_dog.png"}));
    // A damaged gzip body keeps its bytes under the name with ".gz".
    bytes bad = Gzip(png);
    bad[bad.size() / 2] ^= 0x55;
    r.Send(ObjectGroups(0x2001, "bird.png", 2, 3, bad, 700));
    EXPECT_EQ(r.File("bird.png.gz"), bad);
    EXPECT_TRUE(r.File("bird.png").empty());
    // A wrong CRC drops the group.
    bytes g1 = Group(3, 0x3000, 0, true, Header(10, 2, 1, "x.jpg"));
    g1[9] ^= 1;
    r.Send({g1, Group(4, 0x3000, 0, true, bytes(10, 7))});
    EXPECT_TRUE(r.File("x.jpg").empty());
}

TEST(ExtensionsDrmMot, DirectoryReplacesAnObject) {
    Rig r;
    const bytes a = Picture("A", 900, 3), b = Picture("B", 1300, 4), c = Picture("C", 400, 5);
    auto directory = [&](int dtid, std::vector<std::pair<int, std::pair<std::string, size_t>>> objs) {
        bytes entries;
        for (auto &[tid, o] : objs) {
            entries.push_back(uint8_t(tid >> 8)), entries.push_back(uint8_t(tid));
            const bytes h = Header(o.second, 2, 1, o.first);
            entries.insert(entries.end(), h.begin(), h.end());
        }
        bytes d(13, 0);
        const size_t size = 13 + entries.size();
        d[0] = uint8_t(size >> 24) & 0x3F, d[1] = uint8_t(size >> 16), d[2] = uint8_t(size >> 8), d[3] = uint8_t(size);
        d[4] = 0, d[5] = uint8_t(objs.size());
        d.insert(d.end(), entries.begin(), entries.end());
        std::vector<bytes> g;
        const std::vector<bytes> s = Segments(d, 100);
        for (size_t i = 0; i < s.size(); i++) g.push_back(Group(6, dtid, int(i), i + 1 == s.size(), s[i]));
        return g;
    };
    auto body = [&](int tid, const bytes &x) {
        std::vector<bytes> g;
        const std::vector<bytes> s = Segments(x, 500);
        for (size_t i = 0; i < s.size(); i++) g.push_back(Group(4, tid, int(i), i + 1 == s.size(), s[i]));
        return g;
    };
    r.Send(directory(1, {{10, {"a.jpg", a.size()}}, {11, {"b.jpg", b.size()}}, {12, {"c.jpg", c.size()}}}));
    r.Send(body(10, a));
    r.Send(body(11, b));
    r.Send(body(12, c));
    EXPECT_EQ(r.File("a.jpg"), a);
    EXPECT_EQ(r.File("b.jpg"), b);
    EXPECT_EQ(r.File("c.jpg"), c);
    // A new directory keeps objects 10 and 12 and names 12 anew: both written again; 13
    // replaces 11, whose body is dropped.
    remove((r.folder + "/drm.ch0_a.jpg").c_str());
    const bytes d = Picture("\x89PNG\r\n\x1a\n", 700, 9);
    r.Send(directory(2, {{10, {"a.jpg", a.size()}}, {12, {"c2.jpg", c.size()}}, {13, {"d.png", d.size()}}}));
    EXPECT_EQ(r.File("a.jpg"), a);
    EXPECT_EQ(r.File("c2.jpg"), c);
    EXPECT_EQ(r.dec.GetDirectory().vecObjects, (std::vector<int>{10, 12, 13}));
    r.Send(body(11, b));
    EXPECT_EQ(r.told.size(), 5u);
    r.Send(body(13, d));
    EXPECT_EQ(r.File("d.png"), d);
    EXPECT_EQ(r.told.size(), 6u);
}

TEST(ExtensionsDrmMot, HostileObjects) {
    Rig r;
    const bytes x = Picture("X", 300, 6);
    struct {
        std::string name, file;  // "" file: nothing written
    } names[] = {
        {"../../escape.jpg", "escape.jpg"}, {"/etc/passwd", "passwd"}, {"a\\b\\c.png", "c.png"},
        {"..", ""}, {".", ""}, {"", ""}, {std::string("bad\x01\nname.jpg"), "bad__name.jpg"},
        {std::string(300, 'n') + ".jpg", std::string(124, 'n') + ".jpg"},
    };
    int tid = 100;
    for (auto &n : names) {
        r.Send(ObjectGroups(tid++, n.name, 2, 1, x, 1000));
        if (!n.file.empty()) {
            EXPECT_EQ(r.File(n.file), x) << n.name;
        }
    }
    // A link planted at a name is not followed.
    ASSERT_EQ(symlink((r.dir + "/victim").c_str(), (r.folder + "/drm.ch0_link.jpg").c_str()), 0);
    r.Send(ObjectGroups(tid++, "link.jpg", 2, 1, x, 1000));
    // A segment number times size beyond the bound, and a gzip bomb's declared size.
    r.Send({Group(3, 500, 0, true, Header(1u << 27, 2, 1, "huge.jpg")), Group(4, 500, 32000, false, bytes(8000, 1))});
    bytes bomb = Gzip(bytes(2 << 20, 0));
    r.Send(ObjectGroups(501, "bomb.png", 2, 3, bomb, 4000));
    EXPECT_TRUE(r.File("bomb.png.gz").empty());  // written empty, never inflated
    // Nothing outside the data folder, nothing hidden or named from the path.
    for (const std::string &f : r.Files()) EXPECT_EQ(f.rfind("/data/drm.ch0_", 0), 0u) << f;
    struct stat st{};
    EXPECT_NE(stat((r.dir + "/victim").c_str(), &st), 0);
    EXPECT_GT(r.dec.ulDropped, 0u);
    // Many transport IDs in header mode: the stores stay bounded, in entries and in bytes
    // (each body below placing its one segment near 4 MB into the object).
    for (int i = 0; i < 300; i++) r.Send({Group(3, 1000 + i, 0, true, Header(10, 2, 1, "n.jpg"))});
    EXPECT_GT(r.dec.ulDropped, 200u);
    for (int i = 0; i < 40; i++) {
        r.Send({Group(4, 2000 + i, 500, false, bytes(8000, 3))});
        EXPECT_LE(r.dec.Stored(), CMOTDABDec::MAX_STORE + 8000 * 501) << i;
    }
    // A delivered object keeps no bytes in header mode; its carousel repeats are still skipped.
    Rig s;
    s.Send(ObjectGroups(7, "kept.jpg", 2, 1, x, 100));
    EXPECT_EQ(s.File("kept.jpg"), x);
    EXPECT_LT(s.dec.Stored(), 64u);  // its header only
    s.Send(ObjectGroups(7, "kept.jpg", 2, 1, x, 100));
    EXPECT_EQ(s.told.size(), 1u);
}

TEST(ExtensionsDrmMot, HeaderParametersAndFormats) {
    std::vector<uint8_t> h = Header(1234, 2, 3, "p.png");
    CMOTObject o;
    ASSERT_TRUE(o.DecodeHeader(h, 0));
    EXPECT_EQ(o.iBodySize, 1234);
    EXPECT_EQ(o.strFormat, "png");
    EXPECT_EQ(o.strName, "p.png");
    CMOTObject html;
    ASSERT_TRUE(html.DecodeHeader(Header(1, 1, 2, "i.html"), 0));
    EXPECT_EQ(html.strFormat, "html");
    // Relative expiration: granularity 2, interval 3 is six hours from now.
    bytes rel = Header(1, 2, 1, "e.jpg");
    rel.insert(rel.end(), {uint8_t(0x40 | 9), uint8_t(2 << 6 | 3)});
    const size_t hs = rel.size();
    rel[3] = uint8_t((rel[3] & 0xF0) | (hs >> 9)), rel[4] = uint8_t(hs >> 1), rel[5] = uint8_t((rel[5] & 0x7F) | (hs & 1) << 7);
    CMOTObject e;
    ASSERT_TRUE(e.DecodeHeader(rel, 0));
    const time_t in6 = time(nullptr) + 6 * 3600;
    struct tm u{};
    gmtime_r(&in6, &u);
    EXPECT_EQ(e.ExpireTime.iHour, u.tm_hour);
    // A header size past the bytes is refused.
    bytes cut = Header(1, 2, 1, "long-name.jpg");
    cut.resize(10);
    CMOTObject c;
    EXPECT_FALSE(c.DecodeHeader(cut, 0));
}

}  // namespace
