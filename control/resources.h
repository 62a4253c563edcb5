// The module's resources as data: the string table, the dialog templates of the About box
// (1) and the property page (200), icon 1 and toolbox bitmap 1, and the version block.
//
// Who calls it: the module's start-up (which makes the dialogs known to the framework),
// registration (display names), the property page (its caption), hosts that
// draw the About box's icon or print the version block. Constant data, depending on nothing
// else of the control, so a host may link it alone: any thread.
#pragma once
#include <cstdint>

#include "platform/framework.h"

namespace qv {

// Every resource of the module carries this language (Chinese, PRC).
constexpr WORD kResourceLanguage = 2052;

// Identifiers.
constexpr UINT IDS_QUORVEL = 1;      // the control's display name
constexpr UINT IDS_QUORVEL_PPG = 2;  // the property page's display name
constexpr UINT IDS_QUORVEL_PPG_CAPTION = 200;
constexpr UINT IDD_ABOUTBOX_QUORVEL = 1;
constexpr UINT IDD_PROPPAGE_QUORVEL = 200;
constexpr UINT IDD_LEVEL_DIALOG = 201;  // the level dialog's template (volume/level_dlg)
constexpr UINT IDB_QUORVEL = 1;         // toolbox bitmap
constexpr UINT IDI_ABOUTDLL = 1;        // the control's icon
constexpr int IDC_STATIC = -1;

// Dialog and control styles used by the templates (the system's values).
namespace res {
constexpr DWORD DS_SETFONT = 0x40;
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_ICON = 0x3;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
}  // namespace res

// The string of the table, or null when there is none with that identifier.
const char* LoadModuleString(UINT id);

// What the module's resource file holds: each resource by type and identifier with its
// language, as an installer or a resource viewer lists them.
enum class ResourceType { String, Bitmap, Icon, Dialog, TypeLib, Version };
struct ResourceEntry {
    ResourceType type;
    UINT id;
    WORD language;
};
const ResourceEntry* ModuleResources(int* count);
// The resource of that type, identifier and language, or null.
const ResourceEntry* FindModuleResource(ResourceType type, UINT id, WORD language);

const DialogTemplate& AboutDialogTemplate();     // dialog 1
const DialogTemplate& PropPageDialogTemplate();  // dialog 200

// A 16-colour image: one character per pixel, a hexadecimal palette index, or '.' for a
// transparent pixel (icons only; a bitmap has none).
struct ImageResource {
    enum class Kind { Bitmap, Icon };
    Kind kind;
    UINT id;
    int width;
    int height;
    const std::uint32_t* palette;  // 16 entries, 0xRRGGBB
    const char* const* rows;       // `height` rows of `width` characters
};
// The image of that kind and identifier; for an icon, the image of that width (0: the
// largest). Null when there is none.
const ImageResource* FindImageResource(ImageResource::Kind kind, UINT id, int width = 0);

// The version block.
struct VersionStringRecord {
    const char* key;
    const char* value;
};
struct VersionInfoRecord {
    WORD fileVersion[4];
    WORD productVersion[4];
    DWORD fileFlagsMask;
    DWORD fileFlags;
    DWORD fileOS;    // VOS__WINDOWS32 (4)
    DWORD fileType;  // VFT_DLL (2)
    DWORD fileSubtype;
    WORD language;  // of the string table: 0x0409
    WORD codePage;  // 0x04B0, Unicode
    const VersionStringRecord* strings;
    int stringCount;
};
const VersionInfoRecord& ModuleVersionInfo();
// The value of a version string, or null when the block has no such key.
const char* FindVersionString(const char* key);

}  // namespace qv
