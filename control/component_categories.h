// The module's three helpers that register a component category and add a class to it or
// remove it, through the system's category manager (platform/component_categories.h). Their
// results are the manager's.
//
// Who calls it: registration, on the installer's thread.
#pragma once
#include "platform/component_categories.h"

namespace qv {

HRESULT RegisterCategory(REFCATID catid, const char* description);
HRESULT AddClassToCategory(REFCLSID clsid, REFCATID catid);
HRESULT RemoveClassFromCategory(REFCLSID clsid, REFCATID catid);

}  // namespace qv
