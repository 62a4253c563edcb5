/*
 * Serves the module's resources from constant tables compiled into the program, so a lookup is a
 * short linear scan and needs no loading step or call order. Strings, version strings, images and
 * directory entries are found by key, and a miss gives null. The two dialog templates are built on
 * first use and then shared. Callers get pointers or references to static data, which they must
 * not free and may keep. The directory is a separate list of what exists: it holds no content and
 * is not derived from the other tables.
 */
#include "control/resources.h"

#include <cstring>

namespace qv {

namespace {

// One row of the string table. The text is a literal, so a pointer handed out stays valid for the
// life of the module.
struct StringEntry {
    UINT id;
    const char* text;
};

// Identifiers must stay unique, because the lookup stops at the first match. A string added here
// also needs its own row in kDirectory, or the resource listing will not show it.
const StringEntry kStrings[] = {
    {IDS_QUORVEL, "Kestrune Control, Quorvel developers"},
    {IDS_QUORVEL_PPG, "Kestrune Property Page"},
    {IDS_QUORVEL_PPG_CAPTION, "General"},
    // The framework's strings that the module carries with its own.
    {AFX_IDS_VERB_PROPERTIES, "&Properties..."},
};

// The templates carry complete styles, so the child, visible and group bits that a resource script
// implies for LTEXT are spelled out here.
constexpr DWORD kTextStyle = WS_CHILD | WS_VISIBLE | WS_GROUP | res::SS_LEFT;  // LTEXT

}  // namespace

// An unknown identifier gives null rather than an empty string, so callers must test the result
// before using it as text.
const char* LoadModuleString(UINT id) {
    for (const auto& s : kStrings)
        if (s.id == id) return s.text;
    return nullptr;
}

// The icon item's text "#1" names its icon by number, so it has to follow IDI_ABOUTDLL if that
// changes. Positions are in dialog units: the texts span 40 to 210 and the button 221 to 253,
// inside the width of 260, so a longer line has little room before it meets the button.
const DialogTemplate& AboutDialogTemplate() {
    // A local static is initialised once even when several threads call first together; later
    // calls return the same object.
    static const DialogTemplate t{
        static_cast<int>(IDD_ABOUTBOX_QUORVEL),
        WS_POPUP | WS_CAPTION | WS_SYSMENU | res::DS_MODALFRAME | res::DS_SETFONT,
        0,
        34,
        22,
        260,
        55,
        "About Kestrune ActiveX Control",
        "MS Sans Serif",
        8,
        0,
        false,
        1,
        {
            {IDC_STATIC, kStaticClass, "#1", WS_CHILD | WS_VISIBLE | res::SS_ICON, 0, 10, 10, 20,
             20},
            {IDC_STATIC, kStaticClass, "Kestrune ActiveX Control, Version 3.0", kTextStyle, 0, 40,
             10, 170, 8},
            {IDC_STATIC, kStaticClass, "Copyright (C) the Quorvel developers", kTextStyle, 0, 40,
             25, 170, 8},
            {IDOK, kButtonClass, "OK",
             WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP | res::BS_DEFPUSHBUTTON, 0, 221, 7, 32,
             14},
        }};
    return t;
}

// The style is WS_CHILD with no caption or frame, because a property page is placed inside its
// host's window. The text item ends at 7 + 229 = 236 of the 250 units.
const DialogTemplate& PropPageDialogTemplate() {
    static const DialogTemplate t{
        static_cast<int>(IDD_PROPPAGE_QUORVEL),
        WS_CHILD | res::DS_SETFONT,
        0,
        0,
        0,
        250,
        62,
        "",
        "MS Sans Serif",
        8,
        0,
        false,
        1,
        {
            {IDC_STATIC, kStaticClass,
             "The host program makes every setting of this control; nothing here changes it.",
             kTextStyle, 0, 7, 25, 229, 16},
        }};
    return t;
}

// --- the resource directory -------------------------------------------------------------------
namespace {

// Identifiers repeat across types: 1 is a string, a bitmap, an icon, a dialog, the type library
// and the version block. A row is therefore identified by type and identifier together, with its
// language.
const ResourceEntry kDirectory[] = {
    {ResourceType::String, IDS_QUORVEL, kResourceLanguage},
    {ResourceType::String, IDS_QUORVEL_PPG, kResourceLanguage},
    {ResourceType::String, IDS_QUORVEL_PPG_CAPTION, kResourceLanguage},
    {ResourceType::String, AFX_IDS_VERB_PROPERTIES, kResourceLanguage},
    {ResourceType::Bitmap, IDB_QUORVEL, kResourceLanguage},
    {ResourceType::Icon, IDI_ABOUTDLL, kResourceLanguage},
    {ResourceType::Dialog, IDD_ABOUTBOX_QUORVEL, kResourceLanguage},
    {ResourceType::Dialog, IDD_PROPPAGE_QUORVEL, kResourceLanguage},
    {ResourceType::Dialog, IDD_LEVEL_DIALOG, kResourceLanguage},
    {ResourceType::TypeLib, 1, kResourceLanguage},
    {ResourceType::Version, 1, kResourceLanguage},
};

}  // namespace

// `count` is written unconditionally and must not be null. The value comes from the array's size,
// so new rows are counted without further edits.
const ResourceEntry* ModuleResources(int* count) {
    *count = static_cast<int>(sizeof kDirectory / sizeof kDirectory[0]);
    return kDirectory;
}

// All three keys must match exactly, with no fallback to another language: dialog 200 is found
// under 2052, but asking for it under 1033 gives null.
const ResourceEntry* FindModuleResource(ResourceType type, UINT id, WORD language) {
    for (const auto& r : kDirectory)
        if (r.type == type && r.id == id && r.language == language) return &r;
    return nullptr;
}

// --- images -----------------------------------------------------------------------------------
namespace {

// The standard 16-colour palette.
const std::uint32_t kPalette16[16] = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

// A microphone on a navy disc, with its sound in aqua.
const char* const kIcon32Rows[] = {
    "..............0000..............", "..........000000000000..........",
    "........0004444444444000........", ".......004444444444444400.......",
    ".....0044444444444444444400.....", "....004444444444444444444400....",
    "....0444444444FFFF4444444440....", "...04444EE444FFFFFF444EE44440...",
    "..00444EE4444FFFFFF4444EE44400..", "..04444EE4444FFFFFF4444EE44440..",
    ".004444E44444FFFFFF44444E444400.", ".044444E44444FFFFFF44444E444440.",
    ".044444E44444FFFFFF44444E444440.", ".044444E44444FFFFFF44444E444440.",
    "0044444EE4744FFFFFF4474EE4444400", "0044444EE4744FFFFFF4474EE4444400",
    "00444444EE744FFFFFF447EE44444400", "00444444447744FFFF44774444444400",
    ".044444444474444444474444444440.", ".044444444477744447774444444440.",
    ".044444444444777777444444444440.", ".004444444444447744444444444400.",
    "..0444444444444774444444444440..", "..0044444444444774444444444400..",
    "...04444444477777777444444440...", "....044444447777777744444440....",
    "....004444444444444444444400....", ".....0044444444444444444400.....",
    ".......004444444444444400.......", "........0004444444444000........",
    "..........000000000000..........", "..............0000..............",
};
// Drawn separately for the small size instead of being scaled from the 32-pixel rows.
const char* const kIcon16Rows[] = {
    "......0000......", "....00044000....", "..004444444400..", "..04E44FF44E40..",
    ".04444FFFF44440.", ".04E44FFFF44E40.", "004E44FFFF44E400", "044447FFFF744440",
    "0444E74FF47E4440", "0044447447444400", ".04444477444440.", ".04444444444440.",
    "..044477774440..", "..004444444400..", "....00044000....", "......0000......",
};
// Fifteen rows, not sixteen. Index 7, light grey, fills the background since a bitmap has no
// transparent pixels.
const char* const kBitmapRows[] = {
    "7777777777777777", "7777777447777777", "777C77444477C777", "777C77444477C777",
    "77C7774444777C77", "77C7774444777C77", "77C7774444777C77", "777C77444477C777",
    "777C70744707C777", "7777770770777777", "7777777007777777", "7777777007777777",
    "7777700000077777", "7777777777777777", "7777777777777777",
};

// Width and height are typed by hand and must agree with the row arrays, since a row array carries
// no length of its own. The two icons share an identifier and differ only in size.
const ImageResource kImages[] = {
    {ImageResource::Kind::Icon, IDI_ABOUTDLL, 32, 32, kPalette16, kIcon32Rows},
    {ImageResource::Kind::Icon, IDI_ABOUTDLL, 16, 16, kPalette16, kIcon16Rows},
    {ImageResource::Kind::Bitmap, IDB_QUORVEL, 16, 15, kPalette16, kBitmapRows},
};

}  // namespace

// For icon 1, width 16 returns the small image, width 0 the 32-pixel one, and width 24 null: the
// nearest size is never substituted.
const ImageResource* FindImageResource(ImageResource::Kind kind, UINT id, int width) {
    const ImageResource* best = nullptr;
    for (const auto& image : kImages) {
        if (image.kind != kind || image.id != id) continue;
        if (width != 0 && image.width == width) return &image;
        // Only a request for width 0 sets `best`, so an unmatched explicit width falls through to
        // null.
        if (width == 0 && (!best || image.width > best->width)) best = &image;
    }
    return best;
}

// --- version block -----------------------------------------------------------------------------
namespace {

// The two version texts repeat the numbers of kVersionInfo, and nothing ties them together: change
// both in the same edit.
const VersionStringRecord kVersionStrings[] = {
    {"Comments", ""},
    {"CompanyName", "Quorvel developers"},
    {"FileDescription", "Kestrune ActiveX Control Module"},
    {"FileVersion", "3, 0, 0, 2"},
    {"InternalName", "Kestrune"},
    {"LegalCopyright", "Copyright (C) the Quorvel developers; GNU GPL version 3"},
    {"LegalTrademarks", ""},
    {"OLESelfRegister", ""},
    {"OriginalFilename", "Kestrune.OCX"},
    {"PrivateBuild", ""},
    {"ProductName", "Kestrune ActiveX Control Module"},
    {"ProductVersion", "3, 0, 0, 2"},
    {"SpecialBuild", ""},
};

const VersionInfoRecord kVersionInfo = {
    {3, 0, 0, 2},
    {3, 0, 0, 2},
    0x3F,  // every file flag is meaningful ...
    0,     // ... and none is set
    0x4,   // VOS__WINDOWS32
    0x2,   // VFT_DLL
    0,
    0x0409,
    0x04B0,
    kVersionStrings,
    static_cast<int>(sizeof kVersionStrings / sizeof kVersionStrings[0]),
};

}  // namespace

const VersionInfoRecord& ModuleVersionInfo() {
    return kVersionInfo;
}

// Keys are compared with case, so "fileversion" does not find "FileVersion".
const char* FindVersionString(const char* key) {
    // strcmp must not be given a null pointer, so a null key is answered as an absent one.
    if (!key) return nullptr;
    for (const auto& s : kVersionStrings)
        if (std::strcmp(s.key, key) == 0) return s.value;
    return nullptr;
}

}  // namespace qv
