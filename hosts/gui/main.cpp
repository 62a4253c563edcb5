// quorvel-gui: a dialog-based desktop host that places the control, shows its face (the level
// and volume dialog, rendered from the window model with Qt widgets) and drives it through
// its dispatch interface: endpoints, codec, packet time, user name, start and end,
// transmission on and off, the label language, the devices, the property page and the About
// box; the control's diagnostic lines show in a panel of their own.
//
//   quorvel-gui [--mic DEV] [--speaker DEV] [--local IP:PORT] [--remote IP:PORT] [--codec N]
//               [--packtime MS] [--user NAME] [--lang 1|2] [--zoom N] [--start] [--listen]
//               [--latch] [--playout-delay auto|0|MS]
//               [--properties] [--screenshot FILE [--screenshot-delay MS]]
//   DEV: default, pipewire[:NODE], pulse[:NAME], alsa:NAME, wav:PATH or null (default: default)
//
// The options are read before any window exists, so --help, --version and a bad option
// need no display. With --screenshot it grabs its window (and the property page, when one is
// open) into FILE (PNG) after the delay, prints the rendered widgets on standard output and
// quits.
//
// Threads: Qt's user-interface thread owns the model's windows: it pumps their messages (the
// mixer's change notices among them) from a 10 ms timer. Diagnostic lines may come from the
// audio threads: they are queued and shown by the same timer.
#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/resources.h"
#include "hosts/common/control_factory.h"
#include "hosts/common/link_check.h"
#include "hosts/common/log_text.h"
#include "hosts/common/option_table.h"
#include "hosts/common/options.h"
#include "hosts/common/peer_watch.h"
#include "hosts/common/printable.h"
#include "hosts/common/srtp_keys.h"
#include "hosts/gui/model_view.h"
#include "platform/com.h"
#include "platform/framework.h"
#include "platform/select.h"

namespace qv::gui {
namespace {

struct Options {
    BackendChoice backends;
    std::string local = "127.0.0.1:5004";
    std::string remote = "127.0.0.1:5006";
    int codec = 2;
    int packTime = 60;
    int playoutDelay = -1;  // PlayoutDelay: -1 adaptive
    std::string user;
    int language = 2;
    int zoom = 1;
    bool start = false;
    bool listen = false;   // each Start joins with the Transmit box unchecked
    bool latch = false;    // symmetric RTP: the peer's port from its first packets
    bool verbose = false;  // diagnostic lines as they are logged
    bool properties = false;
    bool about = false;
    std::string screenshot;
    int screenshotDelayMs = 1500;
    std::string keyFile;  // SRTP keys, read again at each start (a pair serves one call)
    int rtcp = 0;         // RtcpMode
};

std::string VersionText() {
    const VersionInfoRecord& v = ModuleVersionInfo();
    return "quorvel-gui " + std::to_string(v.fileVersion[0]) + "." +
           std::to_string(v.fileVersion[1]) + "." + std::to_string(v.fileVersion[2]) + "." +
           std::to_string(v.fileVersion[3]) + "\n";
}

constexpr std::size_t kMaxUserNameBytes = 63;

// The options that QApplication takes for itself (-platform offscreen, -style Fusion ...),
// left out of our parse: they are Qt's to read.
QStringList WithoutQtOptions(const QStringList& args) {
    static const QStringList withValue = {"-platform",      "-platformpluginpath",
                                          "-platformtheme", "-plugin",
                                          "-display",       "-geometry",
                                          "-style",         "-stylesheet",
                                          "-session",       "-name",
                                          "-title",         "-qwindowgeometry",
                                          "-qwindowicon",   "-qwindowtitle"};
    static const QStringList alone = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
    QStringList out;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (i > 0 && withValue.contains(a)) {
            ++i;
            continue;
        }
        if (i > 0 && alone.contains(a)) continue;
        out << a;
    }
    return out;
}

// Reads the options with Qt's parser, before any window. Returns -1 to go on, else the exit
// status: 0 after --help or --version (on standard output), 2 after a bad option (named on
// standard error).
int ParseOptions(const QStringList& args, Options* o) {
    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("A desktop host of the Quorvel control.\nDEV: default, pipewire[:NODE], "
                       "pulse[:NAME], alsa:NAME, wav:PATH or null "
                       "(quorvel devices lists them)."));
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption version({"v", "version"}, "Show the version.");
    // Every other option comes from the hosts' one table.
    for (const host::OptionSpec& spec : host::OptionTable()) {
        if (!(spec.hosts & host::kForGui)) continue;
        QCommandLineOption option(QString::fromLatin1(spec.name + 2),
                                  QString::fromStdString(host::OptionHelp(spec)));
        if (spec.value) option.setValueName(QString::fromLatin1(spec.value));
        p.addOption(option);
    }
    p.addOption(help);
    p.addOption(version);
    auto bad = [](const std::string& why) {
        std::fprintf(stderr, "quorvel-gui: %s (quorvel-gui --help lists the options)\n",
                     host::Printable(why).c_str());
        return 2;
    };
    if (!p.parse(WithoutQtOptions(args))) {
        if (!p.unknownOptionNames().isEmpty()) {
            const std::string name = "--" + p.unknownOptionNames().first().toStdString();
            std::fprintf(
                stderr, "quorvel-gui: %s\n",
                host::Printable(host::UnknownOptionText(name, host::kForGui, "quorvel-gui"))
                    .c_str());
            return 2;
        }
        return bad(p.errorText().toStdString());
    }
    if (p.isSet(help)) {
        // Qt's own first line, in the words of the project's other usages.
        std::string text = p.helpText().toStdString();
        text = "usage: quorvel-gui [options]" + text.substr(std::min(text.find('\n'), text.size()));
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (p.isSet(version)) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }
    if (!p.positionalArguments().isEmpty())
        return bad("unexpected argument '" + p.positionalArguments().first().toStdString() + "'");
    // The value given, or `fallback` when the option is not on the command line.
    auto value = [&p](const char* name, const std::string& fallback) {
        const QString n = QString::fromLatin1(name);
        return p.isSet(n) ? p.value(n).toStdString() : fallback;
    };
    std::string error;
    if (!ParseDeviceSpec(value("mic", "default"), &o->backends.mic, &error))
        return bad("--mic: " + error);
    if (!ParseDeviceSpec(value("speaker", "default"), &o->backends.speaker, &error))
        return bad("--speaker: " + error);
    std::string ip;
    std::uint16_t port = 0;
    o->local = value("local", o->local);
    o->remote = value("remote", o->remote);
    if (!host::ParseEndpoint(o->local, &ip, &port))
        return bad("--local wants IP:PORT, e.g. 127.0.0.1:41000");
    if (!host::ParseEndpoint(o->remote, &ip, &port))
        return bad("--remote wants IP:PORT, e.g. 127.0.0.1:41002");
    struct Number {
        const char* name;
        long low, high;
        int* out;
    };
    const Number numbers[] = {{"codec", 1, 6, &o->codec},
                              {"packtime", 0, 32767, &o->packTime},
                              {"lang", 1, 2, &o->language},
                              {"zoom", 1, 16, &o->zoom},
                              {"screenshot-delay", 0, 600000, &o->screenshotDelayMs}};
    for (const Number& n : numbers) {
        long v = 0;
        if (!host::ParseInt(value(n.name, std::to_string(*n.out)).c_str(), n.low, n.high, &v))
            return bad("--" + std::string(n.name) + " wants a number from " +
                       std::to_string(n.low) + " to " + std::to_string(n.high));
        *n.out = static_cast<int>(v);
    }
    const std::string playout = value("playout-delay", "auto");
    long playoutMs = -1;
    if (playout != "auto" && !host::ParseInt(playout.c_str(), 0, 2000, &playoutMs))
        return bad("--playout-delay wants auto, 0 or 1 to 2000 ms");
    o->playoutDelay = static_cast<int>(playoutMs);
    o->user = value("user", "");
    if (o->user.size() > kMaxUserNameBytes)
        return bad("--user takes at most 63 bytes, not " + std::to_string(o->user.size()));
    o->start = p.isSet("start");
    o->listen = p.isSet("listen");
    o->latch = p.isSet("latch");
    o->verbose = p.isSet("verbose");
    o->properties = p.isSet("properties");
    o->about = p.isSet("about");
    o->screenshot = value("screenshot", "");
    o->keyFile = value("srtp-key-file", "");
    const std::string rtcp = value("rtcp", "off");
    if (rtcp == "off" || rtcp == "port" || rtcp == "mux")
        o->rtcp = rtcp == "off" ? 0 : rtcp == "port" ? 1 : 2;
    else
        return bad("--rtcp wants off, port or mux, not '" + rtcp + "'");
    return -1;
}

// The control's diagnostic lines, from whichever thread logs them: still written to standard
// output, and queued for the panel; in the form for people unless --verbose.
std::mutex g_linesMutex;
std::deque<std::string> g_lines;
std::atomic<bool> g_verboseLines{false};

void OnDiagnosticLine(const char* line, std::size_t length) {
    const bool verbose = g_verboseLines.load();
    std::string text = host::ReadableLogLine(std::string_view(line, length), verbose);
    const std::string out = verbose ? std::string(line, length) : text + "\n";
    ssize_t n;
    do {
        n = ::write(STDOUT_FILENO, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.push_back(std::move(text));
    if (g_lines.size() > 1000) g_lines.pop_front();  // a flood waits for no one
}

std::vector<std::string> TakeDiagnosticLines() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    std::vector<std::string> out(g_lines.begin(), g_lines.end());
    g_lines.clear();
    return out;
}

// Swaps the real backends while no link runs (the devices chosen in the window).
using BackendSwitch = std::function<bool(const BackendChoice&, std::string* error)>;

// The control: by ProgID through the registry, or else from the module beside this program,
// through the module's exports (hosts/common/control_factory). It is reference counted and
// goes with its last Release, ending its link.
struct ReleaseControl {
    void operator()(COleControl* c) const { c->Release(); }
};
using ControlPtr = std::unique_ptr<COleControl, ReleaseControl>;

ControlPtr CreateQuorvelControl(std::string* error) {
    host::CreateOptions options;
    options.allowUnregistered = true;
    return ControlPtr(host::CreateFrameworkControl(options, error));
}

// A call by name through IDispatch, with the arguments in declaration order; they are
// cleared afterwards. False when the call fails or a boolean result is false.
bool Call(IDispatch* d, const char* name, WORD flags, std::vector<VARIANT> args = {}) {
    DISPID id = DISPID_UNKNOWN;
    const char* names[] = {name};
    bool ok = false;
    if (SUCCEEDED(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
        CDispParams p(args, flags);
        VARIANT result;
        VariantInit(&result);
        UINT argErr = 0;
        if (SUCCEEDED(d->Invoke(id, IID_NULL, 0, flags, p.get(), &result, nullptr, &argErr)))
            ok = result.vt != VT_BOOL || result.boolVal != 0;
        VariantClear(&result);
    }
    for (auto& a : args) VariantClear(&a);
    return ok;
}

const char* const kCodecNames[] = {"1  G.711 \xC2\xB5-law", "2  G.711 A-law", "3  IMA ADPCM",
                                   "4  no codec",           "5  no codec",    "6  G.729 Annex A"};

// The modal dialog on screen (About box, property page), for the screenshot.
struct OpenModal {
    QDialog* box;
    CModelView* view;
};
OpenModal* g_modal = nullptr;

// Shows a modal dialog of the model (the About box, template 1; the property page, 200) as a
// real dialog.
int RunModal(CDialog& dialog, int zoom) {
    const DialogTemplate* t = FindDialogTemplate(static_cast<int>(dialog.TemplateId()));
    QDialog box;
    const QFont font = QApplication::font();
    int w = 0, h = 0;
    CModelView::TemplatePixelSize(static_cast<int>(dialog.TemplateId()), zoom, &w, &h, &font);
    // A property page is a child dialog: its host shows it in a frame of its own, with the
    // frame's caption, the page's name and a button that closes it.
    const bool page = t && (t->style & WS_CHILD);
    QWidget* canvas = &box;
    if (page) {
        box.setWindowTitle(QStringLiteral("Quorvel Properties"));
        auto* layout = new QVBoxLayout(&box);
        const char* name = LoadModuleString(IDS_QUORVEL_PPG_CAPTION);
        auto* group = new QGroupBox(QString::fromUtf8(name ? name : ""), &box);
        auto* groupLayout = new QVBoxLayout(group);
        canvas = new QWidget(group);
        canvas->setObjectName(QStringLiteral("page"));
        if (w > 0 && h > 0) canvas->setFixedSize(w, h);
        groupLayout->addWidget(canvas);
        layout->addWidget(group);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &box);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &box,
                         [&box] { box.done(IDCANCEL); });
        layout->addWidget(buttons);
        layout->setSizeConstraint(QLayout::SetFixedSize);
    } else {
        box.setWindowTitle(QString::fromUtf8(t && t->caption ? t->caption : ""));
        if (w > 0 && h > 0) box.setFixedSize(w, h);
    }
    CModelView view(canvas, dialog.GetSafeHwnd(), zoom, &font);
    view.SetCommandHandler([&box](int id) { box.done(id); });
    view.Sync();
    OpenModal open{&box, &view};
    g_modal = &open;
    const int r = box.exec();
    g_modal = nullptr;
    if (r == IDOK || r == IDCANCEL) return r;
    SendMessageA(dialog.GetSafeHwnd(), WM_COMMAND, IDCANCEL, 0);  // closed by its frame
    return IDCANCEL;
}

class CMainWindow : public QWidget {
public:
    CMainWindow(const Options& options, COleControl* control, BackendSwitch switchBackends)
        : m_options(options),
          m_control(control),
          m_switch(std::move(switchBackends)),
          m_devices(options.backends) {
        setWindowTitle(QStringLiteral("Quorvel"));
        setWindowIcon(CModelView::ModuleIcon(32));
        auto* layout = new QVBoxLayout(this);

        // The control's face, placed once the window's width is known (below).
        m_group = new QGroupBox(QStringLiteral("Control"), this);
        auto* groupLayout = new QHBoxLayout(m_group);
        m_face = new QFrame(m_group);
        m_face->setObjectName(QStringLiteral("controlFace"));
        m_face->setAutoFillBackground(true);
        groupLayout->addWidget(m_face, 0, Qt::AlignHCenter);
        layout->addWidget(m_group);

        auto* form = new QFormLayout();
        m_local = new QLineEdit(QString::fromStdString(options.local), this);
        m_remote = new QLineEdit(QString::fromStdString(options.remote), this);
        m_codec = new QComboBox(this);
        for (const char* name : kCodecNames) m_codec->addItem(QString::fromUtf8(name));
        m_codec->setCurrentIndex(options.codec >= 1 && options.codec <= 6 ? options.codec - 1 : 1);
        m_packTime = new QSpinBox(this);
        m_packTime->setRange(10, 1000);
        m_packTime->setSingleStep(10);
        m_packTime->setSuffix(QStringLiteral(" ms"));
        m_packTime->setValue(options.packTime);
        m_user = new QLineEdit(QString::fromStdString(options.user), this);
        // -1 shows as "auto"; 0 plays each packet as it comes.
        m_playoutDelay = new QSpinBox(this);
        m_playoutDelay->setRange(-1, 2000);
        m_playoutDelay->setSingleStep(10);
        m_playoutDelay->setSuffix(QStringLiteral(" ms"));
        m_playoutDelay->setSpecialValueText(QStringLiteral("auto"));
        m_playoutDelay->setValue(options.playoutDelay);
        form->addRow(QStringLiteral("Local endpoint"), m_local);
        form->addRow(QStringLiteral("Remote endpoint"), m_remote);
        form->addRow(QStringLiteral("Codec"), m_codec);
        form->addRow(QStringLiteral("Packet time"), m_packTime);
        form->addRow(QStringLiteral("User name"), m_user);
        form->addRow(QStringLiteral("Playout delay"), m_playoutDelay);
        m_mic = DeviceChooser(true, options.backends.mic);
        m_speaker = DeviceChooser(false, options.backends.speaker);
        form->addRow(QStringLiteral("Microphone"), Row(m_mic, true));
        form->addRow(QStringLiteral("Speaker"), Row(m_speaker, false));
        layout->addLayout(form);

        auto* buttons = new QHBoxLayout();
        m_start = new QPushButton(QStringLiteral("Start"), this);
        m_end = new QPushButton(QStringLiteral("End"), this);
        auto* start = m_start;
        auto* end = m_end;
        m_transmit = new QCheckBox(QStringLiteral("Transmit"), this);
        m_listen = options.listen;
        m_latch = options.latch;
        m_keyFile = options.keyFile;
        m_rtcp = options.rtcp;
        m_language = new QComboBox(this);
        m_language->addItem(QStringLiteral("English"), 2);
        m_language->addItem(QString::fromUtf8("\xE4\xB8\xAD\xE6\x96\x87 (Chinese)"), 1);
        auto* about = new QPushButton(QStringLiteral("About"), this);
        auto* properties = new QPushButton(QStringLiteral("Properties"), this);
        buttons->addWidget(start);
        buttons->addWidget(end);
        buttons->addWidget(m_transmit);
        buttons->addStretch();
        buttons->addWidget(m_language);
        buttons->addWidget(properties);
        buttons->addWidget(about);
        layout->addLayout(buttons);
        m_status = new QLabel(QStringLiteral("Stopped"), this);
        m_status->setWordWrap(true);
        layout->addWidget(m_status);
        // The call as it goes: time, packets, the peer.
        m_callInfo = new QLabel(this);
        m_callInfo->setObjectName(QStringLiteral("callInfo"));
        m_callInfo->setWordWrap(true);
        layout->addWidget(m_callInfo);
        // The control's diagnostic lines, newest last.
        m_diagnostics = new QPlainTextEdit(this);
        m_diagnostics->setObjectName(QStringLiteral("diagnostics"));
        m_diagnostics->setReadOnly(true);
        m_diagnostics->setMaximumBlockCount(500);
        m_diagnostics->setLineWrapMode(QPlainTextEdit::NoWrap);
        m_diagnostics->setFixedHeight(fontMetrics().lineSpacing() * 6 + 8);
        auto* diagGroup = new QGroupBox(QStringLiteral("Diagnostic lines"), this);
        auto* diagLayout = new QVBoxLayout(diagGroup);
        diagLayout->addWidget(m_diagnostics);
        layout->addWidget(diagGroup);

        connect(start, &QPushButton::clicked, this, [this] { Start(); });
        connect(end, &QPushButton::clicked, this, [this] { End(); });
        connect(m_transmit, &QCheckBox::toggled, this, [this](bool on) {
            if (m_updating) return;
            Call(Dispatch(), on ? "BeginAudioTrans" : "StopAudioTrans", DISPATCH_METHOD);
        });
        connect(m_language, &QComboBox::currentIndexChanged, this, [this](int) {
            Call(Dispatch(), "SetLanguageVersion", DISPATCH_METHOD,
                 {MakeShortVariant(static_cast<SHORT>(m_language->currentData().toInt()))});
            m_view->Sync();
        });
        connect(about, &QPushButton::clicked, this, [this] { About(); });
        connect(properties, &QPushButton::clicked, this, [this] { ShowProperties(); });

        // The model's messages on this thread, and the model's state into the widgets.
        auto* pump = new QTimer(this);
        connect(pump, &QTimer::timeout, this, [this] {
            PumpMessages();
            for (const std::string& line : TakeDiagnosticLines())
                m_diagnostics->appendPlainText(QString::fromLocal8Bit(line.c_str()));
        });
        pump->start(10);
        // The face in the window's font, as large as the window is wide.
        const QFont face = font();
        int w = 0, h = 0;
        CModelView::TemplatePixelSize(201, 1.0, &w, &h, &face);
        const int room = layout->sizeHint().width() - 2 * (layout->contentsMargins().left() + 12);
        m_faceZoom = std::max<double>(options.zoom, w > 0 ? static_cast<double>(room) / w : 1.0);
        CModelView::TemplatePixelSize(201, m_faceZoom, &w, &h, &face);
        m_face->setFixedSize(w, h);
        control->CreateControlWindow(nullptr, RECT{0, 0, w, h});
        m_faceFont = face;
        m_view =
            std::make_unique<CModelView>(m_face, control->GetSafeHwnd(), m_faceZoom, &m_faceFont);

        auto* sync = new QTimer(this);
        connect(sync, &QTimer::timeout, this, [this] {
            // While nothing is sent the local meter has nothing to show: the capture path
            // stops moving it, so it is let down here.
            if (m_running && !m_transmit->isChecked()) SetMeter(202, 0);
            m_view->Sync();
        });
        sync->start(33);
        auto* info = new QTimer(this);
        connect(info, &QTimer::timeout, this, [this] { ShowCallInfo(); });
        info->start(250);
        // After the face exists: the language change redraws it.
        if (options.language == 1) m_language->setCurrentIndex(1);
        m_view->Sync();
        ShowState();
    }

    ~CMainWindow() override {
        Call(Dispatch(), "EndAudio", DISPATCH_METHOD);
        m_view.reset();
    }

    void Start() {
        std::string ip;
        std::uint16_t port = 0;
        IDispatch* d = Dispatch();
        if (!m_running && !UseChosenDevices()) return;
        if (!host::ParseEndpoint(m_local->text().toStdString(), &ip, &port) ||
            !Call(d, "SetLocalAddress", DISPATCH_METHOD,
                  {MakeStringVariant(ip.c_str()), MakeLongVariant(port)})) {
            m_status->setText(QStringLiteral("The local endpoint is IP:PORT"));
            return;
        }
        if (!host::ParseEndpoint(m_remote->text().toStdString(), &ip, &port) ||
            !Call(d, "SetRemoteAddress", DISPATCH_METHOD,
                  {MakeStringVariant(ip.c_str()), MakeLongVariant(port)})) {
            m_status->setText(QStringLiteral("The remote endpoint is IP:PORT"));
            return;
        }
        Call(d, "CodecType", DISPATCH_PROPERTYPUT,
             {MakeShortVariant(static_cast<SHORT>(m_codec->currentIndex() + 1))});
        Call(d, "PackTime", DISPATCH_PROPERTYPUT,
             {MakeShortVariant(static_cast<SHORT>(m_packTime->value()))});
        Call(d, "SetUserName", DISPATCH_METHOD,
             {MakeStringVariant(m_user->text().toUtf8().constData())});
        Call(d, "PlayoutDelay", DISPATCH_PROPERTYPUT,
             {MakeShortVariant(static_cast<SHORT>(m_playoutDelay->value()))});
        if (m_latch) Call(d, "LatchPeer", DISPATCH_PROPERTYPUT, {MakeShortVariant(1)});
        if (!m_running) {
            Call(d, "RtcpMode", DISPATCH_PROPERTYPUT,
                 {MakeShortVariant(static_cast<SHORT>(m_rtcp))});
            if (!m_keyFile.empty()) {
                std::string send, receive, error;
                if (!host::ReadSrtpKeyFile(m_keyFile, &send, &receive, &error)) {
                    m_status->setText(QString::fromStdString("--srtp-key-file " + error));
                    return;
                }
                // The control copies the keys; ours go at once.
                Call(d, "SetCryptoKeys", DISPATCH_METHOD,
                     {MakeStringVariant(send.c_str()), MakeStringVariant(receive.c_str())});
                host::WipeKeyText(&send);
                host::WipeKeyText(&receive);
            }
        }
        const bool ok = Call(d, "StartAudio", DISPATCH_METHOD);
        // A start while the link runs changes nothing, transmission included: the box keeps
        // showing what the link does.
        if (m_running) return;
        // A link without its socket or with a codec this build cannot code would fail every
        // packet: it is stopped at once, with what to change.
        std::string problem;
        if (ok && host::ParseEndpoint(m_local->text().toStdString(), &ip, &port))
            problem = host::LinkStartProblem(ip, port);
        if (!problem.empty()) {
            Call(d, "EndAudio", DISPATCH_METHOD);
            ResetMeters();
            Note(problem);
        }
        m_running = ok && problem.empty();
        if (m_running) {
            m_callStart = std::chrono::steady_clock::now();
            m_peerWatch.Start(m_remote->text().toStdString(), 0, Counters().packetsReceived);
        }
        if (problem.empty())
            m_status->setText(ok ? QStringLiteral("Running")
                                 : QStringLiteral("Start failed (see the diagnostic lines below)"));
        // Joining to listen: the first capture buffer is 60 ms away, so nothing is sent.
        if (m_running && m_listen) Call(d, "StopAudioTrans", DISPATCH_METHOD);
        m_updating = true;
        m_transmit->setChecked(m_running && !m_listen);
        m_updating = false;
        ShowState();
    }

    void End() {
        Call(Dispatch(), "EndAudio", DISPATCH_METHOD);
        ResetMeters();
        m_running = false;
        m_status->setText(QStringLiteral("Stopped"));
        m_updating = true;
        m_transmit->setChecked(false);
        m_updating = false;
        ShowState();
    }

    void About() {
        if (FindDialogTemplate(1)) {
            Call(Dispatch(), "AboutBox", DISPATCH_METHOD);
            return;
        }
        QMessageBox::about(
            this, QStringLiteral("About Quorvel"),
            QStringLiteral("Quorvel: two-way voice over IP, as an embeddable control."));
    }

    // The Properties verb: the control's property page, modal.
    void ShowProperties() {
        void* extra = nullptr;
        if (FAILED(m_control->QueryInterface(IID_IQuorvelControl, &extra)) || !extra) {
            Note("this control has no property page");
            return;
        }
        auto* control = static_cast<IQuorvelControl*>(extra);
        if (FAILED(control->ShowProperties(m_control->GetSafeHwnd())))
            Note("the property page could not be shown");
        control->Release();
    }

    std::string Describe() const {
        std::string out = m_view->Describe();
        for (const auto* chooser : {m_mic, m_speaker}) {
            out += chooser == m_mic ? "chooser mic" : "chooser speaker";
            out += " current=" + chooser->currentText().toStdString() + " items=";
            for (int i = 0; i < chooser->count(); ++i)
                out += (i ? "," : "") + chooser->itemText(i).toStdString();
            out += "\n";
        }
        const QStringList lines = m_diagnostics->toPlainText().split('\n', Qt::SkipEmptyParts);
        out += "diagnostics lines=" + std::to_string(lines.size()) + "\n";
        for (const QString& l : lines) out += "diagnostic " + l.toStdString() + "\n";
        out += "status " + m_status->text().toStdString() + "\n";
        out += "callinfo " + m_callInfo->text().toStdString() + "\n";
        for (const auto* b : {m_start, m_end})
            out += "button " + b->text().toStdString() +
                   " enabled=" + (b->isEnabled() ? "1" : "0") +
                   " default=" + (b->isDefault() ? "1" : "0") + "\n";
        out += std::string("transmit enabled=") + (m_transmit->isEnabled() ? "1" : "0") +
               " checked=" + (m_transmit->isChecked() ? "1" : "0") + "\n";
        const QRect box = m_group->contentsRect();
        out += "face " + std::to_string(m_face->width()) + "x" + std::to_string(m_face->height()) +
               " box " + std::to_string(box.width()) + "x" + std::to_string(box.height()) +
               " font=" + m_faceFont.family().toStdString() +
               " window-font=" + font().family().toStdString() + "\n";
        out += std::string("window icon=") + (windowIcon().isNull() ? "0" : "1") + "\n";
        // Any text of the window that its widget cuts.
        for (const QWidget* w : findChildren<QWidget*>()) {
            if (!w->isVisible()) continue;
            bool cut = false;
            if (const auto* l = qobject_cast<const QLabel*>(w); l && !l->text().isEmpty())
                cut = l->wordWrap() ? l->heightForWidth(l->width()) >
                                          l->height() + l->fontMetrics().leading() + 1
                                    : l->sizeHint().width() > l->width();
            else if (const auto* b = qobject_cast<const QAbstractButton*>(w))
                cut = b->sizeHint().width() > b->width() + 1;
            if (cut)
                out += "clipped " + w->objectName().toStdString() + " " +
                       w->metaObject()->className() + "\n";
        }
        return out;
    }

    // The face alone, for its picture.
    QWidget* Face() const { return m_face; }

private:
    IDispatch* Dispatch() const { return static_cast<IDispatch*>(m_control); }

    // A chooser of DEV: default, the sound server's and ALSA's devices of the direction (their
    // descriptions as tips; plugins and monitors left out), null, and whatever was given (a
    // WAV file); editable, so any DEV can be typed.
    QComboBox* DeviceChooser(bool capture, const DeviceSpec& current) {
        auto* box = new QComboBox(this);
        box->setEditable(true);
        box->setObjectName(QString::fromLatin1(capture ? "mic" : "speaker"));
        box->addItem(QStringLiteral("default"));
        for (const AudioDeviceInfo& d : ListAudioDevices()) {
            if (d.hidden || !(capture ? d.capture : d.playback)) continue;
            box->addItem(QString::fromStdString(d.name));
            box->setItemData(box->count() - 1, QString::fromStdString(d.description),
                             Qt::ToolTipRole);
        }
        box->addItem(QStringLiteral("null"));
        const QString text = QString::fromStdString(SpecText(current));
        if (box->findText(text) < 0) box->addItem(text);
        box->setCurrentText(text);
        return box;
    }

    // The chooser with a button that picks a WAV file for it.
    QWidget* Row(QComboBox* chooser, bool capture) {
        auto* row = new QWidget(this);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(chooser, 1);
        auto* file = new QPushButton(QStringLiteral("WAV file..."), row);
        h->addWidget(file);
        connect(file, &QPushButton::clicked, this, [this, chooser, capture] {
            const QString path =
                capture
                    ? QFileDialog::getOpenFileName(this, QStringLiteral("Microphone WAV file"),
                                                   QString(), QStringLiteral("WAV files (*.wav)"))
                    : QFileDialog::getSaveFileName(this, QStringLiteral("Speaker WAV file"),
                                                   QString(), QStringLiteral("WAV files (*.wav)"));
            if (path.isEmpty()) return;
            const QString dev = QStringLiteral("wav:") + path;
            if (chooser->findText(dev) < 0) chooser->addItem(dev);
            chooser->setCurrentText(dev);
        });
        return row;
    }

    static std::string SpecText(const DeviceSpec& d) {
        switch (d.kind) {
            case DeviceSpec::Kind::Alsa:
                return "alsa:" + d.name;
            case DeviceSpec::Kind::PipeWire:
                return d.name.empty() ? "pipewire" : "pipewire:" + d.name;
            case DeviceSpec::Kind::Pulse:
                return d.name.empty() ? "pulse" : "pulse:" + d.name;
            case DeviceSpec::Kind::Wav:
                return "wav:" + d.name;
            case DeviceSpec::Kind::Null:
                return "null";
            default:
                return "default";
        }
    }

    // Puts the chosen devices in place before a start; false (said why) when they will not do.
    bool UseChosenDevices() {
        BackendChoice chosen;
        std::string error;
        if (!ParseDeviceSpec(m_mic->currentText().toStdString(), &chosen.mic, &error) ||
            !ParseDeviceSpec(m_speaker->currentText().toStdString(), &chosen.speaker, &error)) {
            Note(error);
            return false;
        }
        if (SpecText(chosen.mic) == SpecText(m_devices.mic) &&
            SpecText(chosen.speaker) == SpecText(m_devices.speaker))
            return true;
        if (!m_switch || !m_switch(chosen, &error)) {
            Note(error);
            return false;
        }
        m_devices = chosen;
        return true;
    }

    // A stopped link leaves no level on the meters.
    void ResetMeters() {
        SetMeter(201, 0);
        SetMeter(202, 0);
    }
    void SetMeter(int id, int position) {
        for (HWND child : GetChildren(m_control->GetSafeHwnd()))
            if (HWND meter = GetDlgItem(child, id))
                SendMessageA(meter, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }

    static QuorvelLinkCounters Counters() {
        QuorvelLinkCounters c{};
        c.size = sizeof c;
        host::GetModuleLinkCounters(&c);
        return c;
    }

    // What can be pressed follows the state: Start while stopped (the default button), End
    // and Transmit while a call runs.
    void ShowState() {
        m_start->setEnabled(!m_running);
        m_start->setDefault(!m_running);
        m_end->setEnabled(m_running);
        m_end->setDefault(m_running);
        m_transmit->setEnabled(m_running);
        ShowCallInfo();
    }

    // The playout delay now, where the module's counters carry it ("" where they do not): a
    // record from an older module is shorter, and older headers have no such field.
    template <typename Counters>
    static std::string DelayText(const Counters& c) {
        if constexpr (requires { c.playoutDelayMs; }) {
            const auto at = reinterpret_cast<const char*>(&c.playoutDelayMs) -
                            reinterpret_cast<const char*>(&c);
            if (c.size >= at + sizeof c.playoutDelayMs)
                return ", delay " + std::to_string(c.playoutDelayMs) + " ms";
        }
        return std::string();
    }

    // Call time, packets, the delay and the peer's state, a few times a second.
    void ShowCallInfo() {
        if (!m_running) {
            m_callInfo->setText(QStringLiteral("No call"));
            return;
        }
        const QuorvelLinkCounters c = Counters();
        const auto ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - m_callStart)
                                           .count());
        m_peerWatch.Update(c.packetsReceived, ms);
        const std::uint64_t s = ms / 1000;
        char clock[32];
        std::snprintf(clock, sizeof clock, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
        std::string text = std::string("Call ") + clock + "   sent " +
                           std::to_string(c.packetsSent) + ", received " +
                           std::to_string(c.packetsReceived) + ", lost " +
                           std::to_string(c.packetsLost) + DelayText(c) + "   ";
        if (m_peerWatch.Silent())
            text += m_peerWatch.SilenceText(ms);
        else if (m_peerWatch.EverHeard())
            text += "hearing " + m_remote->text().toStdString();
        else
            text += "waiting for " + m_remote->text().toStdString();
        if (c.srtpActive) text += "   SRTP";
        // What the peer's RTCP reports say of our stream.
        const std::string report = host::PeerReportText(c, false);
        if (!report.empty()) text += "   " + report;
        m_callInfo->setText(QString::fromStdString(text));
    }

    // A line of the host's own, in the status and in the panel.
    void Note(const std::string& text) {
        m_status->setText(QString::fromStdString(text));
        m_diagnostics->appendPlainText(QStringLiteral("quorvel-gui: ") +
                                       QString::fromStdString(text));
    }

    Options m_options;
    COleControl* m_control;
    QGroupBox* m_group = nullptr;
    QFrame* m_face = nullptr;
    QFont m_faceFont;
    double m_faceZoom = 1;
    std::unique_ptr<CModelView> m_view;
    QPushButton* m_start = nullptr;
    QPushButton* m_end = nullptr;
    QLabel* m_callInfo = nullptr;
    std::chrono::steady_clock::time_point m_callStart{};
    host::CPeerWatch m_peerWatch;
    QLineEdit* m_local = nullptr;
    QLineEdit* m_remote = nullptr;
    QComboBox* m_codec = nullptr;
    QSpinBox* m_packTime = nullptr;
    QSpinBox* m_playoutDelay = nullptr;
    QLineEdit* m_user = nullptr;
    QCheckBox* m_transmit = nullptr;
    bool m_listen = false;
    bool m_latch = false;
    QComboBox* m_language = nullptr;
    QLabel* m_status = nullptr;
    std::string m_keyFile;
    int m_rtcp = 0;
    QPlainTextEdit* m_diagnostics = nullptr;
    QComboBox* m_mic = nullptr;
    QComboBox* m_speaker = nullptr;
    BackendSwitch m_switch;
    BackendChoice m_devices;
    bool m_updating = false;
    bool m_running = false;  // between a successful Start and End
};

}  // namespace
}  // namespace qv::gui

int main(int argc, char** argv) {
    using namespace qv;
    using namespace qv::gui;
    // Everything about the options is settled before Qt looks for a display.
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-gui"));
    Options options;
    const int parsed = ParseOptions(args, &options);
    if (parsed >= 0) return parsed;
    std::string error;
    // An unusable device is a bad option, as in the other hosts.
    std::unique_ptr<CRealBackends> backends = InstallRealBackends(options.backends, &error);
    if (!backends) {
        std::fprintf(stderr, "quorvel-gui: %s\n", host::Printable(error).c_str());
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const int zoom = options.zoom;
    SetModalRunner([zoom](CDialog& dialog) { return RunModal(dialog, zoom); });
    int status = 0;
    {
        ControlPtr control = CreateQuorvelControl(&error);
        if (!control) {
            std::fprintf(stderr, "quorvel-gui: cannot create the control: %s\n",
                         host::Printable(error).c_str());
            SetModalRunner(nullptr);
            return 1;
        }
        g_verboseLines.store(options.verbose);
        host::SetModuleLogSink(&OnDiagnosticLine);
        {
            // New devices only between links: the old backends go before the new ones come
            // (each puts back the platform it found), and come back when the new ones fail.
            BackendChoice inUse = options.backends;
            CMainWindow window(options, control.get(),
                               [&backends, &inUse](const BackendChoice& choice, std::string* why) {
                                   backends.reset();
                                   backends = InstallRealBackends(choice, why);
                                   if (backends) {
                                       inUse = choice;
                                       return true;
                                   }
                                   std::string again;
                                   backends = InstallRealBackends(inUse, &again);
                                   return false;
                               });
            window.show();
            if (options.start) QTimer::singleShot(0, &window, [&window] { window.Start(); });
            if (options.properties)
                QTimer::singleShot(0, &window, [&window] { window.ShowProperties(); });
            if (options.about) QTimer::singleShot(0, &window, [&window] { window.About(); });
            if (!options.screenshot.empty()) {
                QTimer::singleShot(
                    options.screenshotDelayMs, &window, [&window, &options, &status] {
                        const QString file = QString::fromStdString(options.screenshot);
                        bool saved = window.grab().save(file, "PNG");
                        // The control's face alone beside it: FILE with "-face".
                        QString faceFile = file;
                        faceFile.insert(faceFile.endsWith(QStringLiteral(".png"))
                                            ? faceFile.size() - 4
                                            : faceFile.size(),
                                        QStringLiteral("-face"));
                        saved = window.Face()->grab().save(faceFile, "PNG") && saved;
                        std::printf("%s", window.Describe().c_str());
                        if (g_modal) {
                            // The open dialog beside the window: FILE with "-dialog" before .png.
                            QString dialogFile = file;
                            dialogFile.insert(dialogFile.endsWith(QStringLiteral(".png"))
                                                  ? dialogFile.size() - 4
                                                  : dialogFile.size(),
                                              QStringLiteral("-dialog"));
                            saved = g_modal->box->grab().save(dialogFile, "PNG") && saved;
                            std::string buttons;
                            for (const QAbstractButton* b :
                                 g_modal->box->findChildren<QAbstractButton*>())
                                buttons += (buttons.empty() ? "" : ",") +
                                           b->text().remove('&').toStdString();
                            std::printf("dialog title=%s buttons=%s\n%s",
                                        g_modal->box->windowTitle().toStdString().c_str(),
                                        buttons.c_str(), g_modal->view->Describe().c_str());
                        }
                        std::fflush(stdout);
                        if (!saved) {
                            std::fprintf(stderr, "quorvel-gui: cannot save %s\n",
                                         options.screenshot.c_str());
                            status = 1;
                        }
                        QApplication::quit();
                    });
            }
            const int r = app.exec();
            if (status == 0) status = r;
        }
        host::SetModuleLogSink(nullptr);
        control.reset();
    }
    SetModalRunner(nullptr);
    return status;
}
