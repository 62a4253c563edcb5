// Quorvel for hosts: install the process's audio and network backends, create the control
// by ProgID or from a module file, call its properties and methods by name or DISPID, and
// read the link's counters. Link against libquorvel-host (CMake: find_package(Quorvel) and
// Quorvel::host; pkg-config: quorvel).
//
// Threads: everything here runs on the host's user-interface thread, the thread that
// installed the platform and created the control. Nothing here throws.
//
// Order: CPlatform::Install, CControl::Create, Put/Call to set the control up, "StartAudio",
// then PumpMessages every few tens of milliseconds while the link runs, "EndAudio" (or just
// destroy the control), and the platform last.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/dispatch.h"
#include "quorvel/link_counters.h"

#define QUORVEL_API __attribute__((visibility("default")))

namespace quorvel {

// The outcome of a step: `code` is an HRESULT (negative on failure, e.g. 0x80020006 for an
// unknown name, 0x80040154 for a class that is not registered), `message` a sentence for the
// user when it failed.
struct Status {
    std::int32_t code = 0;
    std::string message;
    bool Ok() const { return code >= 0; }
};

// A dispatch argument or result: a 16-bit or 32-bit number, a boolean or a text. The control's
// numbers are 16-bit; a 32-bit value from -32768 to 65535 is taken as well, so a port such as
// 40000 can be given as it is.
class QUORVEL_API CValue {
public:
    enum class Type { Empty, Short, Long, Bool, Text };
    CValue() = default;
    CValue(std::int16_t v) : m_type(Type::Short), m_number(v) {}
    CValue(std::int32_t v) : m_type(Type::Long), m_number(v) {}
    CValue(bool v) : m_type(Type::Bool), m_number(v ? 1 : 0) {}
    CValue(const char* text) : m_type(Type::Text), m_text(text ? text : "") {}
    CValue(std::string text) : m_type(Type::Text), m_text(std::move(text)) {}

    Type GetType() const { return m_type; }
    std::int32_t Number() const { return m_number; }  // Short, Long; Bool as 0 or 1
    bool IsTrue() const { return m_type == Type::Bool && m_number != 0; }
    const std::string& Text() const { return m_text; }
    std::string ToString() const;  // TRUE, FALSE, the number, "the text" or (empty)

private:
    Type m_type = Type::Empty;
    std::int32_t m_number = 0;
    std::string m_text;
};

// Audio devices: "default" (the ALSA default, normally the desktop's sound server),
// "alsa:NAME", "wav:PATH" (8 kHz 16-bit mono; read as microphone, written as speaker) or
// "null" (silence in, nothing out).
struct Devices {
    std::string mic = "default";
    std::string speaker = "default";
};

// The process's backends (sockets, timer, wave devices, mixer, class registry). One at a
// time per process, installed before any control is made and destroyed after the last one.
class QUORVEL_API CPlatform {
public:
    // Null with `status` set when a device is not usable or a platform is installed already.
    static std::unique_ptr<CPlatform> Install(const Devices& devices, Status* status);
    ~CPlatform();
    CPlatform(const CPlatform&) = delete;
    CPlatform& operator=(const CPlatform&) = delete;

    // Delivers the messages queued for this thread (the meters, volume changes made outside).
    // Returns how many it delivered.
    int PumpMessages();

private:
    CPlatform() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

struct CreateOptions {
    std::string progId = kControlProgId;
    // Set: load this module file instead of asking the class registry.
    std::string modulePath;
    // When the ProgID is not registered, load the module installed beside libquorvel-host.
    bool allowUnregistered = true;
};

// One control with its own (headless) window. Destroying it ends its link.
class QUORVEL_API CControl {
public:
    static std::unique_ptr<CControl> Create(const CreateOptions& options, Status* status);
    ~CControl();
    CControl(const CControl&) = delete;
    CControl& operator=(const CControl&) = delete;

    // A method with its arguments in declaration order; `result` (may be null) gets its
    // boolean result. Most methods return TRUE whatever happens: StartAudio and
    // SetLanguageVersion are the ones that return FALSE.
    Status Call(const std::string& name, const std::vector<CValue>& args = {},
                CValue* result = nullptr);
    Status Call(std::int32_t dispid, const std::vector<CValue>& args = {},
                CValue* result = nullptr);
    Status Get(const std::string& property, CValue* value);
    Status Get(std::int32_t dispid, CValue* value);
    Status Put(const std::string& property, const CValue& value);
    Status Put(std::int32_t dispid, const CValue& value);
    // The DISPID of a member, by its name in any case.
    Status GetIdOfName(const std::string& name, std::int32_t* dispid);

    // The counters of the process's link (there is one link per process).
    Status ReadCounters(QuorvelLinkCounters* counters) const;

    const std::string& ModulePath() const;
    bool FromRegistry() const;  // created by ProgID through the class registry

private:
    CControl() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel
