// The module's resources: the About box and the property page as the window model builds
// them from their templates, the About box shown modally by the control, the string table,
// the images and the version block.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "control/module.h"
#include "control/prop_page.h"
#include "control/quorvel_ctrl.h"
#include "control/registration.h"
#include "control/resources.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

// Checks the control module's resources against literal values: dialog templates, strings, images,
// the version block and the table that lists them. The dialog tests compare twice, first the
// template's own record and then the windows created from it, whose children go through
// ExpectChildren. The fixture registers the resources before each of its tests, while the image
// and version tests at the end use no fixture and read their data directly. The listing test ties
// the parts together by looking up the content behind each table entry.
struct Expected {
    const char* className;
    const char* text;
    DWORD style;
    int id;
    RECT rect;  // dialog units, as the template places it
};

// Children are matched by position, so the order of the template's items is checked too. The
// rectangles compared are the template's numbers unscaled: the window model keeps dialog units and
// does not turn them into pixels. A failed ASSERT leaves this helper only; the calling test goes
// on.
void ExpectChildren(HWND dialog, const std::vector<Expected>& expected) {
    const std::vector<HWND> children = GetChildren(dialog);
    // Must come before the loop, which indexes children by the expected count.
    ASSERT_EQ(expected.size(), children.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        WindowInfo wi;
        ASSERT_TRUE(GetWindowInfo(children[i], &wi));
        EXPECT_EQ(expected[i].className, wi.className);
        EXPECT_EQ(expected[i].text, wi.text);
        EXPECT_EQ(expected[i].style, wi.style);
        EXPECT_EQ(expected[i].id, wi.id);
        EXPECT_EQ(expected[i].rect.left, wi.rect.left);
        EXPECT_EQ(expected[i].rect.top, wi.rect.top);
        EXPECT_EQ(expected[i].rect.right, wi.rect.right);
        EXPECT_EQ(expected[i].rect.bottom, wi.rect.bottom);
        EXPECT_TRUE(wi.visible);
    }
}

class ModuleResourcesTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterModuleResources(); }
    // The runner set by a test may hold references to that test's locals, so it must not stay
    // installed for a later one.
    void TearDown() override { SetModalRunner(nullptr); }
    test::CFakePlatform fakes;
    test::LogCapture log;
};

TEST_F(ModuleResourcesTest, TheAboutBoxIsBuiltFromDialogOne) {
    const DialogTemplate* t = FindDialogTemplate(1);
    // Compares addresses: lookup by number and the named accessor must give the same object, not
    // two equal copies.
    ASSERT_EQ(&AboutDialogTemplate(), t);
    EXPECT_EQ(WS_POPUP | WS_CAPTION | WS_SYSMENU | res::DS_MODALFRAME | res::DS_SETFONT, t->style);
    EXPECT_STREQ("MS Sans Serif", t->fontName);
    EXPECT_EQ(8, t->pointSize);

    CDialog about(IDD_ABOUTBOX_QUORVEL);
    ASSERT_TRUE(about.Create(IDD_ABOUTBOX_QUORVEL, nullptr));
    WindowInfo self;
    ASSERT_TRUE(GetWindowInfo(about.GetSafeHwnd(), &self));
    EXPECT_EQ("About Kestrune ActiveX Control", self.text);
    // The window must have exactly the template's style, so creation may add nothing, not even
    // WS_VISIBLE.
    EXPECT_EQ(t->style, self.style);
    EXPECT_EQ(34, self.rect.left);
    EXPECT_EQ(22, self.rect.top);
    // The template gives a position and a size, the window its edges: left 34 and width 260 make
    // right 294, top 22 and height 55 make bottom 77.
    EXPECT_EQ(34 + 260, self.rect.right);
    EXPECT_EQ(22 + 55, self.rect.bottom);
    const DWORD text = WS_CHILD | WS_VISIBLE | WS_GROUP | res::SS_LEFT;
    ExpectChildren(about.GetSafeHwnd(),
                   {
                       {kStaticClass,
                        "#1",
                        WS_CHILD | WS_VISIBLE | res::SS_ICON,
                        IDC_STATIC,
                        {10, 10, 30, 30}},
                       {kStaticClass,
                        "Kestrune ActiveX Control, Version 3.0",
                        text,
                        IDC_STATIC,
                        {40, 10, 210, 18}},
                       {kStaticClass,
                        "Copyright (C) the Quorvel developers",
                        text,
                        IDC_STATIC,
                        {40, 25, 210, 33}},
                       {kButtonClass,
                        "OK",
                        WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP | res::BS_DEFPUSHBUTTON,
                        IDOK,
                        {221, 7, 253, 21}},
                   });
    // The icon it shows is the control's icon 1.
    EXPECT_NE(nullptr, FindImageResource(ImageResource::Kind::Icon, IDI_ABOUTDLL));
    about.DestroyWindow();
}

TEST_F(ModuleResourcesTest, AboutBoxReturnsOnlyWhenTheBoxIsClosedWithOk) {
    CQuorvelCtrl control;
    // Counted after the control exists, so the comparison at the end sees only what the About box
    // itself leaves behind.
    const int before = LiveWindowCount();
    bool shown = false;
    int seenChildren = 0;
    // Takes the place of the modal loop. It runs while AboutBox is still inside InvokeByName,
    // which is the one moment when the dialog's window can be examined. What it records is checked
    // after the call returns.
    SetModalRunner([&](CDialog& dialog) {
        shown = true;
        seenChildren = static_cast<int>(GetChildren(dialog.GetSafeHwnd()).size());
        WindowInfo self;
        GetWindowInfo(dialog.GetSafeHwnd(), &self);
        EXPECT_EQ(nullptr, GetParent(dialog.GetSafeHwnd()));  // no parent window given
        EXPECT_EQ(0u, self.style & WS_CHILD);
        // The user presses OK: the box ends with IDOK.
        SendMessageA(dialog.GetSafeHwnd(), WM_COMMAND, IDOK, 0);
        return IDOK;
    });
    VARIANT r;
    ASSERT_EQ(S_OK, control.InvokeByName("AboutBox", DISPATCH_METHOD, {}, &r));
    // The method has no result, but the call must still set the variant, which was declared
    // without a value.
    EXPECT_EQ(VT_EMPTY, r.vt);
    EXPECT_TRUE(shown);
    // The same four children as in the template test: the icon, two lines of text and the button.
    EXPECT_EQ(4, seenChildren);
    EXPECT_EQ(before, LiveWindowCount());  // destroyed when it closed
}

TEST_F(ModuleResourcesTest, ThePropertyPageIsCaptionedGeneralAndHoldsOnlyItsNote) {
    const DialogTemplate* t = FindDialogTemplate(200);
    ASSERT_EQ(&PropPageDialogTemplate(), t);
    EXPECT_EQ(WS_CHILD | res::DS_SETFONT, t->style);  // no caption, no border
    EXPECT_STREQ("MS Sans Serif", t->fontName);
    EXPECT_EQ(8, t->pointSize);
    EXPECT_EQ(250, t->cx);
    EXPECT_EQ(62, t->cy);

    CWnd frame;
    // The page has WS_CHILD, so it needs a parent window; this frame of 300 by 100 stands for the
    // property sheet.
    ASSERT_TRUE(frame.CreateEx(0, "frame", WS_VISIBLE, RECT{0, 0, 300, 100}, nullptr, 0));
    CQuorvelPropPage page;
    EXPECT_EQ("General", page.GetCaption());
    EXPECT_EQ(IDD_PROPPAGE_QUORVEL, page.TemplateId());
    ASSERT_TRUE(page.CreatePage(&frame));
    WindowInfo self;
    ASSERT_TRUE(GetWindowInfo(page.GetSafeHwnd(), &self));
    EXPECT_EQ(WS_CHILD | res::DS_SETFONT, self.style);
    EXPECT_EQ("", self.text);
    // Only the size is compared, as the difference of the edges; where the page sits in the frame
    // is left open.
    EXPECT_EQ(250, self.rect.right - self.rect.left);
    EXPECT_EQ(62, self.rect.bottom - self.rect.top);
    const DWORD text = WS_CHILD | WS_VISIBLE | WS_GROUP | res::SS_LEFT;
    // The expected text is taken from the template itself, so the note may be reworded without
    // touching this test. The length check after it keeps an empty note from passing.
    ExpectChildren(page.GetSafeHwnd(),
                   {{kStaticClass, t->items[0].text, text, IDC_STATIC, {7, 25, 236, 41}}});
    EXPECT_GT(std::strlen(t->items[0].text), 0u);
    // Its data exchange touches nothing.
    EXPECT_TRUE(page.UpdateData(TRUE));
    EXPECT_TRUE(page.UpdateData(FALSE));
    // Still one child after data was exchanged in both directions.
    EXPECT_EQ(1u, GetChildren(page.GetSafeHwnd()).size());
    page.DestroyWindow();
}

TEST_F(ModuleResourcesTest, TheStringTableHoldsTheNamesAndTheCaption) {
    const char* name = LoadModuleString(IDS_QUORVEL);
    ASSERT_NE(nullptr, name);
    // Only the first 16 characters, the length of "Kestrune Control", are fixed; what follows them
    // may change.
    EXPECT_EQ(0, std::strncmp(name, "Kestrune Control", 16)) << name;
    EXPECT_STREQ("Kestrune Property Page", LoadModuleString(IDS_QUORVEL_PPG));
    EXPECT_STREQ("General", LoadModuleString(IDS_QUORVEL_PPG_CAPTION));
    // An unused number gives null and not an empty string, so a caller can tell a missing string
    // from an empty one.
    EXPECT_EQ(nullptr, LoadModuleString(3));
    EXPECT_STREQ("&Properties...", LoadModuleString(0xFE41));  // the framework's verb name
}

// Every resource the module holds, each in Chinese (PRC), language 2052, and each found.
TEST_F(ModuleResourcesTest, EveryResourceCarriesLanguage2052) {
    using T = ResourceType;
    // The order counts as well, since the lists are compared as whole vectors at the end. A
    // resource added to the module, removed from it or moved in its table needs the same change
    // here.
    const std::vector<std::pair<T, UINT>> expected = {
        {T::String, 1},   {T::String, 2},  {T::String, 200}, {T::String, 0xFE41},
        {T::Bitmap, 1},   {T::Icon, 1},    {T::Dialog, 1},   {T::Dialog, 200},
        {T::Dialog, 201}, {T::TypeLib, 1}, {T::Version, 1},
    };
    int n = 0;
    const ResourceEntry* all = ModuleResources(&n);
    std::vector<std::pair<T, UINT>> listed;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(all[i].id);
        listed.emplace_back(all[i].type, all[i].id);
        EXPECT_EQ(2052, all[i].language);
        // Comparing with the entry's own address also shows up duplicates: one lookup cannot
        // return two addresses, so a second entry with the same type and number would fail.
        EXPECT_EQ(&all[i], FindModuleResource(all[i].type, all[i].id, 2052));
        // The language must match exactly; asking for 0x0409 does not fall back to the entry under
        // 2052.
        EXPECT_EQ(nullptr, FindModuleResource(all[i].type, all[i].id, 0x0409));
        // An entry in the table is only a listing, so each type is also looked up where its
        // content lives. Dialog 201, which the dialog tests above do not build, is checked here
        // for presence.
        switch (all[i].type) {
            case T::String:
                EXPECT_NE(nullptr, LoadModuleString(all[i].id));
                break;
            case T::Bitmap:
                EXPECT_NE(nullptr, FindImageResource(ImageResource::Kind::Bitmap, all[i].id));
                break;
            case T::Icon:
                EXPECT_NE(nullptr, FindImageResource(ImageResource::Kind::Icon, all[i].id));
                break;
            case T::Dialog:
                EXPECT_NE(nullptr, FindDialogTemplate(static_cast<int>(all[i].id)));
                break;
            case T::TypeLib:
                EXPECT_EQ(3, ModuleTypeLibrary().majorVersion);
                break;
            case T::Version:
                EXPECT_EQ(3, ModuleVersionInfo().fileVersion[0]);
                break;
        }
    }
    EXPECT_EQ(expected, listed);
}

TEST(ModuleImagesTest, TheBitmapAndBothIconSizesAreWholeSixteenColourImages) {
    const struct {
        ImageResource::Kind kind;
        UINT id;
        // The width asked for when looking up an image; 0 states no wish. The icon has two sizes
        // under one number, so 16 and 32 choose between them, and 0 gives the 32 one.
        int askWidth;
        int width, height;
        bool transparency;
    } cases[] = {
        {ImageResource::Kind::Bitmap, IDB_QUORVEL, 0, 16, 15, false},
        {ImageResource::Kind::Icon, IDI_ABOUTDLL, 32, 32, 32, true},
        {ImageResource::Kind::Icon, IDI_ABOUTDLL, 16, 16, 16, true},
        {ImageResource::Kind::Icon, IDI_ABOUTDLL, 0, 32, 32, true},  // the largest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const ImageResource* image = FindImageResource(c.kind, c.id, c.askWidth);
        ASSERT_NE(nullptr, image);
        EXPECT_EQ(c.width, image->width);
        ASSERT_EQ(c.height, image->height);
        int drawn = 0, clear = 0;
        for (int y = 0; y < image->height; ++y) {
            // Must hold before the pixels are read, because the loop below indexes each row up to
            // the full width.
            ASSERT_EQ(static_cast<std::size_t>(image->width), std::strlen(image->rows[y])) << y;
            for (int x = 0; x < image->width; ++x) {
                // One character is one pixel: a dot is clear, a hexadecimal digit is one of the
                // sixteen colours.
                const char p = image->rows[y][x];
                if (p == '.') {
                    ++clear;
                    continue;
                }
                // The cast is needed because isxdigit is undefined for negative values, which a
                // plain char can have.
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(p))) << y << "," << x;
                ++drawn;
            }
        }
        // Works both ways: an icon must have at least one clear pixel, and the bitmap must have
        // none.
        EXPECT_EQ(c.transparency, clear > 0);
        // Guards against an almost empty picture. More than a quarter must be drawn: for the 16 by
        // 15 bitmap the limit is 60, so at least 61 pixels.
        EXPECT_GT(drawn, image->width * image->height / 4);
        EXPECT_EQ(0xC0C0C0u, image->palette[7]);
    }
    EXPECT_EQ(nullptr, FindImageResource(ImageResource::Kind::Bitmap, 2));
    // A width the icon does not have gives null; the nearest size is not put in its place.
    EXPECT_EQ(nullptr, FindImageResource(ImageResource::Kind::Icon, IDI_ABOUTDLL, 48));
}

TEST(ModuleVersionTest, TheVersionBlockCarriesItsNumbersAndStrings) {
    const VersionInfoRecord& v = ModuleVersionInfo();
    const WORD version[4] = {3, 0, 0, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(version[i], v.fileVersion[i]);
        EXPECT_EQ(version[i], v.productVersion[i]);
    }
    EXPECT_EQ(0u, v.fileFlags);
    EXPECT_EQ(0x4u, v.fileOS);
    EXPECT_EQ(0x2u, v.fileType);
    // This is the language written inside the version block. It is separate from the 2052 under
    // which the block is listed in the resource table.
    EXPECT_EQ(0x0409, v.language);
    EXPECT_EQ(0x04B0, v.codePage);
    const struct {
        const char* key;
        const char* value;  // null: of our choosing, but present and not empty
    } strings[] = {
        {"FileVersion", "3, 0, 0, 2"},
        {"ProductVersion", "3, 0, 0, 2"},
        {"FileDescription", "Kestrune ActiveX Control Module"},
        {"ProductName", "Kestrune ActiveX Control Module"},
        {"InternalName", "Kestrune"},
        {"OriginalFilename", "Kestrune.OCX"},
        {"OLESelfRegister", ""},
        {"Comments", ""},
        {"LegalTrademarks", ""},
        {"PrivateBuild", ""},
        {"SpecialBuild", ""},
        {"CompanyName", nullptr},
        {"LegalCopyright", nullptr},
    };
    for (const auto& s : strings) {
        SCOPED_TRACE(s.key);
        const char* found = FindVersionString(s.key);
        // A string with an empty value must still be found: null would mean that the key is
        // absent, which is a different answer.
        ASSERT_NE(nullptr, found);
        if (s.value)
            EXPECT_STREQ(s.value, found);
        else
            EXPECT_GT(std::strlen(found), 0u);
    }
    // With all 13 keys above found and the count also 13, the block can hold no further string
    // that this list leaves out.
    EXPECT_EQ(static_cast<int>(sizeof strings / sizeof strings[0]), v.stringCount);
    EXPECT_EQ(nullptr, FindVersionString("Nothing"));
}

}  // namespace
}  // namespace qv
