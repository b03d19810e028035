// Journaline: DAB data groups and their CRC, the news object cache, NML parsing (plain text
// and HTML, compressed bodies, error pages), the glue's news pages and the EPG file names.
// Objects and data groups are made here from the NML and data-group layouts, bit by bit, not
// with the receiver's own code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "extensions/DRM/duzaz/datadecoding/EPGName.h"
#include "extensions/DRM/duzaz/datadecoding/JournalineGlue.h"
#include "extensions/DRM/duzaz/datadecoding/NML.h"
#include "tests/extensions/DRM/duzaz/dab_groups.h"
#include "tests/test_util.h"

namespace {

using bytes = std::vector<uint8_t>;
using dabtest::Bits;
using dabtest::Crc16;
using dabtest::Deflate;

// A data group carrying one Journaline object: no extension, CRC, type 0.
bytes DataGroup(const bytes &object, int type = 0, bool crc = true, int continuity = 0) {
    bytes g = {uint8_t((crc ? 0x40 : 0) | (type & 0x0F)), uint8_t(continuity << 4)};
    g.insert(g.end(), object.begin(), object.end());
    if (crc) {
        const uint16_t c = Crc16(g);
        g.push_back(uint8_t(c >> 8)), g.push_back(uint8_t(c));
    }
    return g;
}

bytes Text(const std::string &s) { return bytes(s.begin(), s.end()); }

// An NML object: ID, type (1 menu, 2 plain, 3 title, 4 list), revision, then the body.
bytes Object(uint16_t id, int type, int rev, const bytes &body, bool compressed = false) {
    bytes o = {uint8_t(id >> 8), uint8_t(id), uint8_t(type << 5 | (compressed ? 0x08 : 0) | (rev & 7))};
    o.insert(o.end(), body.begin(), body.end());
    return o;
}
bytes Menu(const std::string &title, const std::vector<std::pair<uint16_t, std::string>> &items) {
    bytes b = {0x01};
    for (char c : title) b.push_back(uint8_t(c));
    for (auto &[link, text] : items) {
        b.push_back(0x02), b.push_back(uint8_t(link >> 8)), b.push_back(uint8_t(link));
        for (char c : text) b.push_back(uint8_t(c));
    }
    return b;
}
bytes Plain(const std::string &title, const std::string &text) {
    bytes b = {0x01};
    for (char c : title) b.push_back(uint8_t(c));
    b.push_back(0x03);
    for (char c : text) b.push_back(uint8_t(c));
    return b;
}
std::unique_ptr<NML> Parse(const bytes &o, const NMLEscapeCodeHandler &h = RemoveNMLEscapeSequences()) {
    RawNewsObject raw;
    raw.nml = o;
    raw.nml_len = uint16_t(o.size());
    return CreateNML(raw, h);
}

TEST(ExtensionsDrmJournaline, CrcsAndDataGroups) {
    const bytes check = Text("123456789");
    EXPECT_EQ(CRC_Build_16(check.data(), check.size()), 0xD64E);
    EXPECT_EQ(CRC_Build_8(check.data(), check.size()), 0x4B);
    struct Got {
        int calls = 0;
        bytes field;
    } got;
    auto cb = [](const DAB_DATAGROUP_HEADER *, unsigned long len, const uint8_t *data, void *arg) {
        auto *g = static_cast<Got *>(arg);
        g->calls++;
        g->field.assign(data, data + len);
    };
    DAB_DG_DECODER *d = DAB_DG_DEC_create(cb, &got);
    const bytes obj = Object(0x0001, 3, 0, Text("\x01Hello"));
    EXPECT_EQ(DAB_DG_DEC_putData(d, DataGroup(obj).size(), DataGroup(obj).data()), 1);
    EXPECT_EQ(got.field, obj);
    bytes bad = DataGroup(obj);
    bad[3] ^= 1;
    const bytes seg = [&] {
        bytes g = DataGroup(obj, 0, false);
        g[0] |= 0x20;
        return g;
    }();
    struct {
        const char *what;
        bytes g;
    } refused[] = {{"CRC right, type 3", DataGroup(obj, 3)}, {"two bytes", bytes{0x00, 0x00}},
                   {"one byte", bytes{0x00}}, {"CRC wrong", bad}, {"segmented", seg},
                   {"extension cut", bytes{0x80, 0, 1}}};
    for (auto &r : refused) EXPECT_EQ(DAB_DG_DEC_putData(d, r.g.size(), r.g.data()), 0) << r.what;
    EXPECT_EQ(got.calls, 1);
    const bytes plain = DataGroup(obj, 0, false);
    EXPECT_EQ(DAB_DG_DEC_putData(d, plain.size(), plain.data()), 1);
    DAB_DG_DEC_delete(d);
}

struct Watch {
    std::vector<std::pair<int, int>> calls;  // id, availability
    static void Cb(unsigned long n, NEWS_SVC_DEC_obj_availability *items, void *arg) {
        for (unsigned long i = 0; i < n; i++)
            static_cast<Watch *>(arg)->calls.push_back({items[i].object_id, items[i].status});
    }
};

TEST(ExtensionsDrmJournaline, CacheKeepsWatchesAndEvicts) {
    Watch w;
    unsigned long max = 3;
    NEWS_SVC_DECODER *d = NEWS_SVC_DEC_create(Watch::Cb, 3 * NEWS_SVC_DEC_OBJECT_COST, &max, 0, &w);
    EXPECT_EQ(max, 3u);
    unsigned long m2 = 0;
    NEWS_SVC_DECODER *big = NEWS_SVC_DEC_create(nullptr, 0x100000, &m2, 0, nullptr);
    EXPECT_EQ(m2, 252u);
    NEWS_SVC_DEC_delete(big);

    NEWS_SVC_DEC_obj_availability watch[] = {{1, 0}, {2, 0}};
    EXPECT_EQ(NEWS_SVC_DEC_watch_objects(d, 2, watch), 1);
    auto put = [&](uint16_t id, int rev) {
        const bytes o = Object(id, 3, rev, Text("\x01T"));
        return NEWS_SVC_DEC_putData(d, o.size(), o.data());
    };
    EXPECT_EQ(put(1, 0), 1);
    EXPECT_EQ(put(1, 0), 1);  // a repeat only refreshes
    EXPECT_EQ(put(1, 1), 1);  // another revision replaces
    EXPECT_EQ(put(2, 0), 1);
    EXPECT_EQ(put(3, 0), 1);
    // Full: the oldest update goes (object 1), unless it is kept.
    const uint16_t keep[] = {1};
    EXPECT_EQ(NEWS_SVC_DEC_keep_in_cache(d, 1, keep), 1);
    EXPECT_EQ(put(4, 0), 1);
    NEWS_SVC_DEC_obj_availability a[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    NEWS_SVC_DEC_get_object_availability(d, 4, a);
    EXPECT_EQ(a[0].status, NEWS_UPDATED);
    EXPECT_EQ(a[1].status, NEWS_NOT_AVAILABLE);
    EXPECT_EQ(a[3].status, NEWS_RECEIVED);
    const std::vector<std::pair<int, int>> want = {{1, 2}, {1, 3}, {2, 2}, {2, 1}};
    EXPECT_EQ(w.calls, want);
    // Every cached object kept: a new one is refused.
    const uint16_t all[] = {1, 3, 4};
    EXPECT_EQ(NEWS_SVC_DEC_keep_in_cache(d, 3, all), 1);
    EXPECT_EQ(put(5, 0), 0);
    const uint16_t many[] = {1, 2, 3, 4};
    EXPECT_EQ(NEWS_SVC_DEC_keep_in_cache(d, 4, many), 0);  // more than the cache holds
    // Objects shorter than their header and longer than the buffer are refused.
    const bytes two = {0x00, 0x07}, huge(5000, 0x20);
    EXPECT_EQ(NEWS_SVC_DEC_putData(d, 2, two.data()), 0);
    EXPECT_EQ(NEWS_SVC_DEC_putData(d, huge.size(), huge.data()), 0);
    EXPECT_EQ(NEWS_SVC_DEC_dropped(d), 3u);
    uint8_t buf[4096];
    unsigned short len = 0;
    unsigned long age = 9;
    EXPECT_EQ(NEWS_SVC_DEC_get_news_object(d, 4, &age, &len, buf), 1);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(age, 0u);
    EXPECT_EQ(NEWS_SVC_DEC_get_news_object(d, 9, &age, &len, buf), 0);
    NEWS_SVC_DEC_delete(d);
}

TEST(ExtensionsDrmJournaline, NmlObjects) {
    // A 3-byte object is an error page with the default ID.
    auto e = Parse({0x12, 0x34, 0x60});
    EXPECT_FALSE(e->valid);
    EXPECT_EQ(e->object_id, 0x0815);
    EXPECT_EQ(e->title, "Error: NML has only 3 bytes");
    EXPECT_EQ(e->object_type, NML::PLAIN);
    EXPECT_FALSE(e->items.empty());  // the hex dump's lines

    // A menu, its items and links; a menu whose rest after the title is 3 bytes has none.
    auto m = Parse(Object(0x0100, 1, 2, Menu("News", {{0x0101, "Sport"}, {0x0102, "Weather"}})));
    ASSERT_TRUE(m->valid);
    EXPECT_EQ(m->title, "News");
    ASSERT_EQ(m->items.size(), 2u);
    EXPECT_EQ(m->items[1].text, "Weather");
    EXPECT_EQ(m->items[1].link_id, 0x0102);
    bytes short_menu = Object(0x0100, 1, 0, Menu("Menu", {}));
    short_menu.insert(short_menu.end(), {0x02, 0x01, 0x05});
    auto sm = Parse(short_menu);
    EXPECT_TRUE(sm->valid);
    EXPECT_TRUE(sm->items.empty());

    // Emphasis and line breaks as text and as HTML; markup in broadcast text stays text.
    const bytes body = {0x01, 'A', 0x12, 'B', 0x13, 0x10, '<', 'b', '>', '&'};
    EXPECT_EQ(Parse(Object(7, 3, 0, body))->title, "AB\n<b>&");
    EXPECT_EQ(Parse(Object(7, 3, 0, body), NMLEscapeSequences2HTML())->title, "A<em>B</em><br/>\n&lt;b&gt;&amp;");

    // Data sections are left out; one that runs past the end is illegal.
    const bytes sect = {0x01, 'X', 0x1A, 0x02, 0x00, 0x01, 0x02, 'Y'};
    EXPECT_EQ(Parse(Object(7, 3, 0, sect))->title, "XY");
    auto ill = Parse(Object(7, 3, 0, {0x01, 'X', 0x1A, 0x05, 1, 2, 3, 4}));
    EXPECT_EQ(ill->title, "Error: ignoreDataSections() returned illegal data section");

    // Compressed bodies: raw deflate behind 0x08; another method and a bomb are error pages.
    const bytes text = Plain("Weather", "Sunny, 21 degrees, light wind from the west.");
    bytes packed = {0x08};
    const bytes z = Deflate(text);
    packed.insert(packed.end(), z.begin(), z.end());
    auto c = Parse(Object(0x0102, 2, 0, packed, true));
    ASSERT_TRUE(c->valid) << c->title;
    EXPECT_EQ(c->items[0].text, "Sunny, 21 degrees, light wind from the west.");
    packed[0] = 0x09;
    EXPECT_EQ(Parse(Object(0x0102, 2, 0, packed, true))->title, "Error: NML with unknown compression 0x09");
    bytes bomb = {0x08};
    bytes zeros(1 << 20, 0x20);
    zeros[0] = 0x01;
    const bytes zb = Deflate(zeros);
    bomb.insert(bomb.end(), zb.begin(), zb.end());
    EXPECT_NE(Parse(Object(1, 2, 0, bomb, true))->title.find("uncompressed NML body too big"), std::string::npos);

    // Item counts are bounded.
    std::vector<std::pair<uint16_t, std::string>> lots;
    for (int i = 0; i < 600; i++) lots.push_back({uint16_t(i), "i"});
    auto capped = Parse(Object(1, 1, 0, Menu("M", lots)));
    EXPECT_EQ(capped->items.size(), NML::MAX_ITEMS);

    Splitter s;
    EXPECT_EQ(s.Split("a\n\nb\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(s.SetSeparator(0));
}

TEST(ExtensionsDrmJournaline, NewsPagesThroughTheGlue) {
    EXPECT_EQ(PackDataUnit(CVector<unsigned char>(12, 1)).size(), 1u);
    EXPECT_TRUE(PackDataUnit(CVector<unsigned char>(7, 1)).empty());
    CJournaline j;
    CNews n;
    j.GetNews(0x0100, n);
    EXPECT_TRUE(n.sTitle.empty());
    EXPECT_TRUE(n.vecItem.empty());
    j.AddDataUnit(Bits(DataGroup(Object(0x0100, 1, 0, Menu("News", {{0x0101, "Sport"}, {0x0102, "Weather"},
                                                                   {0x0103, "Traffic"}}))),
                       5));  // trailing bits that fill no byte
    j.AddDataUnit(Bits(DataGroup(Object(0x0101, 2, 0, Plain("Sport", "Three goals.")))));
    j.AddDataUnit(Bits(DataGroup(Object(0x0103, 2, 0, Plain("Traffic", "Clear roads.")))));
    j.GetNews(0x0100, n);
    EXPECT_EQ(n.sTitle, "News");
    ASSERT_EQ(n.vecItem.size(), 3u);
    EXPECT_EQ(n.vecItem[0].iLink, 0x0101);
    EXPECT_EQ(n.vecItem[1].iLink, -1);
    EXPECT_EQ(n.vecItem[2].iLink, 0x0103);
    j.GetNews(0x0101, n);
    EXPECT_EQ(n.sTitle, "Sport");
    ASSERT_EQ(n.vecItem.size(), 1u);
    EXPECT_EQ(n.vecItem[0].sText, "Three goals.");
    EXPECT_EQ(n.vecItem[0].iLink, -2);
    j.Reset();
    j.GetNews(0x0100, n);
    EXPECT_TRUE(n.vecItem.empty());

    // A recorded object file: 2-byte lengths, then the objects.
    const std::string path = testutil::make_temp_dir("jml") + "/news.jml";
    const bytes o = Object(0x0200, 3, 0, Text("\x01Saved"));
    bytes file = {0, uint8_t(o.size())};
    file.insert(file.end(), o.begin(), o.end());
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    j.DecodeFile(path);
    j.GetNews(0x0200, n);
    EXPECT_EQ(n.sTitle, "Saved");
}

TEST(ExtensionsDrmJournaline, EpgFileNames) {
    const CEPGDate d{2024, 3, 1};
    EXPECT_EQ(EPG_file_name(d, 0x238, 1, true), "202403010238P.EHA");
    EXPECT_EQ(EPG_file_name(d, 0xE12345, 0, false), "20240301e12345S.EHB");
    EXPECT_EQ(EPG_file_name(d, 0x238, 3, false), "202403010238.EHB");
    EXPECT_EQ(EPG_file_name_w4(d, 0x38, true), "w20240301d0038.EHA");
    EXPECT_EQ(EPG_file_name_w6(d, 0x38, true), "w20240301d000038.EHA");
    const std::string root = testutil::make_temp_dir("epg");
    make_directories(root + "/a/b/c/");
    struct stat st{};
    EXPECT_EQ(stat((root + "/a/b/c").c_str(), &st), 0);
    make_directories("plain-name");
    EXPECT_NE(stat("plain-name", &st), 0);
}

}  // namespace
