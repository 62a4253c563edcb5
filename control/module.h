// The control module's own pieces: its module state, its resources, its two class factories
// and the C entry points that a host or an installer reaches through dlopen. The framework's
// module state, factory and module object are the platform's (platform/module.h).
//
// Who calls it: the module's exports and its factories' interface methods (control/module.cpp),
// registration (control/registration.cpp), tests. Host threads only; never a real-time
// callback.
#pragma once
#include "control/quorvel_module.h"
#include "platform/module.h"

namespace qv {

// This module's own state.
AFX_MODULE_STATE* AfxGetStaticModuleState();

// Makes the module's dialogs (1, 200 and the level dialog 201) known to the framework.
// Idempotent; the module's start-up calls it.
void RegisterModuleResources();

// The module's factories, in creation order (control, then property page).
COleObjectFactory& ControlFactory();
COleObjectFactory& PropPageFactory();

}  // namespace qv

// The module's entry points (C symbols; the only ones the loadable module exports).
extern "C" {
qv::HRESULT DllCanUnloadNow();
qv::HRESULT DllGetClassObject(qv::REFCLSID clsid, qv::REFIID iid, void** out);
qv::HRESULT DllRegisterServer();
qv::HRESULT DllUnregisterServer();
qv::HRESULT QuorvelGetLinkCounters(qv::QuorvelLinkCounters* counters);
}
