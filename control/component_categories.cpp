/*
 * Each helper wraps one category-manager call in a lambda for WithManager, which makes a manager
 * for that call alone, so no manager is kept between calls.
 */
#include "control/component_categories.h"

namespace qv {

namespace {

// Creates the manager and hands it to `use`; the manager's creation error ends it.
template <class F>
HRESULT WithManager(F&& use) {
    ICatRegister* manager = nullptr;
    const HRESULT hr =
        CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                         IID_ICatRegister, reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) return hr;
    // The result is held so the manager is released whether the call succeeded or failed; `use`
    // must not keep the pointer.
    const HRESULT result = use(manager);
    manager->Release();
    return result;
}

}  // namespace

HRESULT RegisterCategory(REFCATID catid, const char* description) {
    return WithManager([&](ICatRegister* manager) {
        CATEGORYINFO info{};
        info.catid = catid;
        info.lcid = 0x0409;
        CopyDescription(description, info.szDescription);
        return manager->RegisterCategories(1, &info);
    });
}

HRESULT AddClassToCategory(REFCLSID clsid, REFCATID catid) {
    return WithManager([&](ICatRegister* manager) {
        // The count passed below must match this array's length.
        CATID list[1] = {catid};
        return manager->RegisterClassImplCategories(clsid, 1, list);
    });
}

// Takes away only the class's link; the category itself stays registered, since other classes may
// use it.
HRESULT RemoveClassFromCategory(REFCLSID clsid, REFCATID catid) {
    return WithManager([&](ICatRegister* manager) {
        CATID list[1] = {catid};
        return manager->UnRegisterClassImplCategories(clsid, 1, list);
    });
}

}  // namespace qv
