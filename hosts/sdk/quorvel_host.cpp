// libquorvel-host: the public host interface (include/quorvel/quorvel.h) over the hosts' own
// way to the control (hosts/common/control_factory) and the platform's backend selection.
// Only the names of include/quorvel are exported; the rest of this library stays inside it.
#include "quorvel/quorvel.h"

#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>

#include "hosts/common/control_factory.h"
#include "platform/select.h"
#include "platform/windows.h"

namespace quorvel {

namespace {

// One platform per process: the control's backends are process-wide.
std::atomic<bool> g_platformInstalled{false};

Status Fail(qv::HRESULT code, std::string message) {
    return Status{code, std::move(message)};
}

// The cast to unsigned keeps negative codes to eight digits, and 5 prints as 0x00000005. Ten
// characters and the terminator fit the buffer.
std::string HexCode(qv::HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// A dispatch failure in a sentence.
Status DispatchStatus(qv::HRESULT hr, const std::string& member) {
    // Any success code is kept as it is, with an empty message.
    if (qv::SUCCEEDED(hr)) return Status{hr, {}};
    switch (hr) {
        case qv::DISP_E_UNKNOWNNAME:
            return Fail(hr, "the control has no member '" + member + "'");
        case qv::DISP_E_MEMBERNOTFOUND:
            return Fail(hr, member + " cannot be used that way");
        case qv::DISP_E_BADPARAMCOUNT:
            return Fail(hr, "wrong number of arguments for " + member);
        case qv::DISP_E_TYPEMISMATCH:
        // Both codes share a sentence because it covers the wrong type as well as a value out of
        // range.
        case qv::DISP_E_OVERFLOW:
            return Fail(hr, "an argument of " + member + " has the wrong type or range");
        default:
            return Fail(hr, member + " failed (" + HexCode(hr) + ")");
    }
}

// Stands in for the name in error messages when a member is called by number.
std::string MemberName(std::int32_t dispid) {
    return "DISPID " + std::to_string(dispid);
}

// The types map one to one. An Empty value leaves the switch and becomes an initialised variant
// without a value.
qv::VARIANT ToVariant(const CValue& v) {
    switch (v.GetType()) {
        case CValue::Type::Short:
            return qv::MakeShortVariant(static_cast<qv::SHORT>(v.Number()));
        case CValue::Type::Long:
            return qv::MakeLongVariant(v.Number());
        case CValue::Type::Bool:
            return qv::MakeBoolVariant(v.Number() != 0);
        case CValue::Type::Text:
            return qv::MakeStringVariant(v.Text().c_str());
        case CValue::Type::Empty:
            break;
    }
    qv::VARIANT empty;
    qv::VariantInit(&empty);
    return empty;
}

// Types outside this list come back as an empty CValue although the call itself succeeded.
CValue FromVariant(const qv::VARIANT& v) {
    switch (v.vt) {
        case qv::VT_I2:
            return CValue(static_cast<std::int16_t>(v.iVal));
        case qv::VT_I4:
            return CValue(static_cast<std::int32_t>(v.lVal));
        case qv::VT_UI2:
            // Widened to 32 bits so that large values keep their sign: 65535 stays 65535, where 16
            // signed bits would make it -1.
            return CValue(static_cast<std::int32_t>(v.uiVal));
        case qv::VT_BOOL:
            return CValue(v.boolVal != qv::VARIANT_FALSE);
        case qv::VT_BSTR:
            // A null BSTR stands for the empty string by convention, so it gives empty text rather
            // than an Empty value.
            return CValue(v.bstrVal ? v.bstrVal : "");
        default:
            return CValue();
    }
}

// Keeps the caller's argument order; nothing is reversed here into the right-to-left order of a
// dispatch call.
std::vector<qv::VARIANT> ToVariants(const std::vector<CValue>& args) {
    std::vector<qv::VARIANT> out;
    out.reserve(args.size());
    for (const CValue& a : args) out.push_back(ToVariant(a));
    return out;
}

}  // namespace

// Text is put in quotes so that "5" and the number 5 can be told apart. Short and Long share the
// default case.
std::string CValue::ToString() const {
    switch (m_type) {
        case Type::Empty:
            return "(empty)";
        case Type::Bool:
            return m_number ? "TRUE" : "FALSE";
        case Type::Text:
            return "\"" + m_text + "\"";
        default:
            return std::to_string(m_number);
    }
}

// --- the platform ----------------------------------------------------------------------------

struct CPlatform::Impl {
    std::unique_ptr<qv::CRealBackends> backends;
};

// Returns null on failure, with the reason in status when one is given. The caller owns the
// platform, and destroying it allows another Install.
std::unique_ptr<CPlatform> CPlatform::Install(const Devices& devices, Status* status) {
    Status local;
    Status& st = status ? *status : local;
    qv::BackendChoice choice;
    std::string error;
    // The device texts are parsed before the process-wide flag is claimed, so a bad one fails
    // without touching it. A bad microphone text ends the check, and the speaker is then not
    // looked at.
    if (!qv::ParseDeviceSpec(devices.mic, &choice.mic, &error) ||
        !qv::ParseDeviceSpec(devices.speaker, &choice.speaker, &error)) {
        st = Fail(qv::E_INVALIDARG, error);
        return nullptr;
    }
    // The exchange tests and claims in one atomic step, so two threads installing at once cannot
    // both find the flag free.
    if (g_platformInstalled.exchange(true)) {
        st = Fail(qv::E_UNEXPECTED, "a platform is installed in this process already");
        return nullptr;
    }
    std::unique_ptr<CPlatform> platform(new CPlatform());
    // Impl has to exist before the setup can fail, because the destructor reaches through m_impl
    // on that path too.
    platform->m_impl = std::make_unique<Impl>();
    platform->m_impl->backends = qv::InstallRealBackends(choice, &error);
    if (!platform->m_impl->backends) {
        g_platformInstalled.store(false);
        st = Fail(qv::E_FAIL, "cannot set up the audio devices: " + error);
        return nullptr;
    }
    st = Status{};
    return platform;
}

// The backends are torn down before the flag is cleared; otherwise a new Install could begin while
// the old ones were still in place.
CPlatform::~CPlatform() {
    m_impl->backends.reset();
    g_platformInstalled.store(false);
}

int CPlatform::PumpMessages() {
    return qv::PumpMessages();
}

// --- the control -----------------------------------------------------------------------------

struct CControl::Impl {
    std::unique_ptr<qv::host::CControlObject> object;

    // Every call and property access ends here. `shown` serves only the error message, and result
    // may be null when the caller does not want the value.
    Status Invoke(std::int32_t dispid, const std::string& shown, qv::WORD flags,
                  const std::vector<CValue>& args, CValue* result) {
        qv::VARIANT r;
        qv::VariantInit(&r);
        const qv::HRESULT hr = object->Call(dispid, flags, ToVariants(args), &r);
        // After a failure the result is emptied, so the caller cannot mistake an old value for a
        // new one. The conversion has to come before VariantClear, which frees a returned string.
        if (result) *result = qv::SUCCEEDED(hr) ? FromVariant(r) : CValue();
        qv::VariantClear(&r);
        return DispatchStatus(hr, shown);
    }
    // Resolves the name first; an unknown name ends here with an empty result and the control is
    // never invoked.
    Status Invoke(const std::string& name, qv::WORD flags, const std::vector<CValue>& args,
                  CValue* result) {
        std::int32_t id = 0;
        const Status found = IdOfName(name, &id);
        if (!found.Ok()) {
            if (result) *result = CValue();
            return found;
        }
        return Invoke(id, name, flags, args, result);
    }
    Status IdOfName(const std::string& name, std::int32_t* id) {
        const char* names[] = {name.c_str()};
        qv::DISPID found = qv::DISPID_UNKNOWN;
        const qv::HRESULT hr = object->Dispatch()->GetIDsOfNames(qv::IID_NULL, names, 1, 0, &found);
        // On failure the id is set to DISPID_UNKNOWN, not left as the caller had it.
        if (id) *id = qv::SUCCEEDED(hr) ? found : qv::DISPID_UNKNOWN;
        return DispatchStatus(hr, name);
    }
};

// Takes one of three ways to the object: a module file named in the options, the registered class,
// or the module beside this library when the class is not registered. They meet in one failure
// check, and a control is handed out only after its window exists.
std::unique_ptr<CControl> CControl::Create(const CreateOptions& options, Status* status) {
    Status local;
    Status& st = status ? *status : local;
    if (!g_platformInstalled.load()) {
        st = Fail(qv::E_UNEXPECTED,
                  "install the platform (CPlatform::Install) before creating a control");
        return nullptr;
    }
    std::unique_ptr<qv::host::CControlObject> object;
    std::string error;
    qv::HRESULT hr;
    if (!options.modulePath.empty()) {
        // realpath turns the path into an absolute one without symbolic links, and fails when the
        // file does not exist, which gives a clearer message than a failed load.
        char resolved[PATH_MAX];
        if (!::realpath(options.modulePath.c_str(), resolved)) {
            st = Fail(qv::E_INVALIDARG, options.modulePath + ": no such module file");
            return nullptr;
        }
        hr = qv::host::CreateControlFromModule(resolved, qv::kQuorvelCtrlClsid, false, &object,
                                               &error);
    } else {
        qv::host::CreateOptions how;
        how.progId = options.progId.c_str();
        hr = qv::host::CreateControl(how, &object, &error);
        // The fallback needs all three conditions: the class is not registered, the caller allows
        // it, and the ProgID is this control's own. Other errors, such as a registered module that
        // fails to load, are reported and not hidden by another copy.
        if (hr == qv::REGDB_E_CLASSNOTREG && options.allowUnregistered &&
            options.progId == kControlProgId) {
            // When no module is found, hr keeps the "not registered" code and only the text is
            // replaced, so the check below still fails.
            const std::string module = qv::host::ModuleBesidePlatformLibrary();
            if (!module.empty())
                hr = qv::host::CreateControlFromModule(module, qv::kQuorvelCtrlClsid, false,
                                                       &object, &error);
            else
                error = options.progId + " is not registered and no " + qv::kQuorvelModuleFileName +
                        " is installed beside libquorvel-host";
        }
    }
    if (qv::FAILED(hr)) {
        st = Fail(hr,
                  error.empty() ? "the control could not be created (" + HexCode(hr) + ")" : error);
        return nullptr;
    }
    // The control is placed as a page places it: with a window of its own (not shown), which
    // carries its meters and sliders and which a started link attaches to.
    if (object->Control()) {
        // On failure the local `object` is released on return, so no control without a window
        // reaches the caller.
        hr = object->Control()->CreateControlWindow(nullptr, nullptr, nullptr);
        if (qv::FAILED(hr)) {
            st = Fail(hr, "cannot create the control's window (" + HexCode(hr) + ")");
            return nullptr;
        }
    }
    std::unique_ptr<CControl> control(new CControl());
    control->m_impl = std::make_unique<Impl>();
    control->m_impl->object = std::move(object);
    st = Status{};
    return control;
}

// Defined here, where Impl is complete and its object can be destroyed.
CControl::~CControl() = default;

Status CControl::Call(const std::string& name, const std::vector<CValue>& args, CValue* result) {
    return m_impl->Invoke(name, qv::DISPATCH_METHOD, args, result);
}
Status CControl::Call(std::int32_t dispid, const std::vector<CValue>& args, CValue* result) {
    return m_impl->Invoke(dispid, MemberName(dispid), qv::DISPATCH_METHOD, args, result);
}
Status CControl::Get(const std::string& property, CValue* value) {
    return m_impl->Invoke(property, qv::DISPATCH_PROPERTYGET, {}, value);
}
Status CControl::Get(std::int32_t dispid, CValue* value) {
    return m_impl->Invoke(dispid, MemberName(dispid), qv::DISPATCH_PROPERTYGET, {}, value);
}
// The new value travels as the single argument, and no result is asked for.
Status CControl::Put(const std::string& property, const CValue& value) {
    return m_impl->Invoke(property, qv::DISPATCH_PROPERTYPUT, {value}, nullptr);
}
Status CControl::Put(std::int32_t dispid, const CValue& value) {
    return m_impl->Invoke(dispid, MemberName(dispid), qv::DISPATCH_PROPERTYPUT, {value}, nullptr);
}
// Only looks the name up. Passing the id to the numeric overloads saves this lookup on repeated
// calls.
Status CControl::GetIdOfName(const std::string& name, std::int32_t* dispid) {
    return m_impl->IdOfName(name, dispid);
}

// The caller must set the record's size field first. A module without counters gets its own
// message; other failures are reported as a record that is too small.
Status CControl::ReadCounters(QuorvelLinkCounters* counters) const {
    if (!counters) return Fail(qv::E_POINTER, "no counters record given");
    const qv::HRESULT hr = m_impl->object->GetLinkCounters(counters);
    if (hr == qv::E_NOTIMPL) return Fail(hr, ModulePath() + " has no link counters");
    if (qv::FAILED(hr)) return Fail(hr, "the counters record is too small (set its size)");
    return Status{};
}

// The reference points into the control's object, so it must not be used after this CControl is
// destroyed.
const std::string& CControl::ModulePath() const {
    return m_impl->object->ModulePath();
}
bool CControl::FromRegistry() const {
    return m_impl->object->FromRegistry();
}

}  // namespace quorvel
