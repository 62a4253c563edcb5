// quorvel-gui: a dialog-based desktop host that places the control, shows its face (the level
// and volume dialog, rendered from the window model with Qt widgets) and drives it through
// its dispatch interface: endpoints, codec, packet time, user name, start and end,
// transmission on and off, the label language and the About box.
//
//   quorvel-gui [--mic DEV] [--speaker DEV] [--local IP:PORT] [--remote IP:PORT] [--codec N]
//               [--packtime MS] [--user NAME] [--lang 1|2] [--zoom N] [--start]
//               [--screenshot FILE [--screenshot-delay MS]]
//   DEV: default, alsa:NAME, wav:PATH or null (default: default)
//
// With --screenshot it grabs its window into FILE (PNG) after the delay, prints the rendered
// widgets of the control's face on standard output and quits.
//
// Threads: one, Qt's user-interface thread, which owns the model's windows: it pumps their
// messages (the mixer's change notices among them) from a 10 ms timer.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hosts/common/control_factory.h"
#include "hosts/common/options.h"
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
    std::string user;
    int language = 2;
    int zoom = 1;
    bool start = false;
    bool listen = false;  // each Start joins with the Transmit box unchecked
    std::string screenshot;
    int screenshotDelayMs = 1500;
};

void Usage(FILE* to) {
    std::fputs(
        "usage: quorvel-gui [--mic DEV] [--speaker DEV] [--local IP:PORT] [--remote IP:PORT]\n"
        "                   [--codec N] [--packtime MS] [--user NAME] [--lang 1|2] [--zoom N]\n"
        "                   [--start] [--listen] [--screenshot FILE [--screenshot-delay MS]]\n"
        "       DEV: default, alsa:NAME, wav:PATH or null\n",
        to);
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v, error;
        if (a == "--start") {
            o->start = true;
        } else if (a == "--listen") {
            o->listen = true;
        } else if (a == "--mic" || a == "--speaker") {
            if (!value(&v) ||
                !ParseDeviceSpec(v, a == "--mic" ? &o->backends.mic : &o->backends.speaker, &error)) {
                std::fprintf(stderr, "quorvel-gui: %s\n", error.empty() ? "missing device" : error.c_str());
                return false;
            }
        } else if (a == "--local" || a == "--remote") {
            std::string ip;
            std::uint16_t port = 0;
            if (!value(a == "--local" ? &o->local : &o->remote) ||
                !host::ParseEndpoint(a == "--local" ? o->local : o->remote, &ip, &port)) {
                std::fprintf(stderr, "quorvel-gui: %s wants IP:PORT, e.g. 127.0.0.1:41000\n",
                             a.c_str());
                return false;
            }
        } else if (a == "--user") {
            if (!value(&o->user)) return false;
        } else if (a == "--screenshot") {
            if (!value(&o->screenshot)) return false;
        } else if (a == "--codec" || a == "--packtime" || a == "--lang" || a == "--zoom" ||
                   a == "--screenshot-delay") {
            // Each number within what the control and the dialog can take.
            const long high = a == "--codec" ? 6 : a == "--packtime" ? 32767 : a == "--lang" ? 2
                              : a == "--zoom" ? 16 : 600000;
            const long low = a == "--codec" || a == "--lang" || a == "--zoom" ? 1 : 0;
            long n = 0;
            if (!value(&v) || !host::ParseInt(v.c_str(), low, high, &n)) {
                std::fprintf(stderr, "quorvel-gui: %s wants a number from %ld to %ld\n", a.c_str(),
                             low, high);
                return false;
            }
            if (a == "--codec") o->codec = static_cast<int>(n);
            else if (a == "--packtime") o->packTime = static_cast<int>(n);
            else if (a == "--lang") o->language = static_cast<int>(n);
            else if (a == "--zoom") o->zoom = static_cast<int>(n);
            else o->screenshotDelayMs = static_cast<int>(n);
        } else {
            return false;
        }
    }
    return true;
}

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
                                   "4  no codec",          "5  no codec",    "6  G.729 Annex A"};

// Shows a modal dialog of the model (the About box, template 1) as a real dialog.
int RunModal(CDialog& dialog, int zoom) {
    const DialogTemplate* t = FindDialogTemplate(static_cast<int>(dialog.TemplateId()));
    QDialog box;
    box.setWindowTitle(QString::fromUtf8(t && t->caption ? t->caption : ""));
    int w = 0, h = 0;
    CModelView::TemplatePixelSize(static_cast<int>(dialog.TemplateId()), zoom, &w, &h);
    if (w > 0 && h > 0) box.setFixedSize(w, h);
    CModelView view(&box, dialog.GetSafeHwnd(), zoom);
    view.SetCommandHandler([&box](int id) { box.done(id); });
    view.Sync();
    const int r = box.exec();
    if (r == IDOK || r == IDCANCEL) return r;
    SendMessageA(dialog.GetSafeHwnd(), WM_COMMAND, IDCANCEL, 0);  // closed by its frame
    return IDCANCEL;
}

class CMainWindow : public QWidget {
public:
    CMainWindow(const Options& options, COleControl* control) : m_options(options), m_control(control) {
        setWindowTitle(QStringLiteral("Quorvel"));
        auto* layout = new QVBoxLayout(this);

        // The control's face: its window, the size of its dialog.
        int w = 0, h = 0;
        CModelView::TemplatePixelSize(201, options.zoom, &w, &h);
        auto* group = new QGroupBox(QStringLiteral("Control"), this);
        auto* groupLayout = new QHBoxLayout(group);
        m_face = new QFrame(group);
        m_face->setObjectName(QStringLiteral("controlFace"));
        m_face->setFixedSize(w, h);
        m_face->setAutoFillBackground(true);
        groupLayout->addWidget(m_face);
        groupLayout->addStretch();
        layout->addWidget(group);
        control->CreateControlWindow(nullptr, RECT{0, 0, w, h});
        m_view = std::make_unique<CModelView>(m_face, control->GetSafeHwnd(), options.zoom);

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
        form->addRow(QStringLiteral("Local endpoint"), m_local);
        form->addRow(QStringLiteral("Remote endpoint"), m_remote);
        form->addRow(QStringLiteral("Codec"), m_codec);
        form->addRow(QStringLiteral("Packet time"), m_packTime);
        form->addRow(QStringLiteral("User name"), m_user);
        layout->addLayout(form);

        auto* buttons = new QHBoxLayout();
        auto* start = new QPushButton(QStringLiteral("Start"), this);
        auto* end = new QPushButton(QStringLiteral("End"), this);
        m_transmit = new QCheckBox(QStringLiteral("Transmit"), this);
        m_listen = options.listen;
        m_language = new QComboBox(this);
        m_language->addItem(QStringLiteral("English"), 2);
        m_language->addItem(QString::fromUtf8("\xE4\xB8\xAD\xE6\x96\x87 (Chinese)"), 1);
        auto* about = new QPushButton(QStringLiteral("About"), this);
        buttons->addWidget(start);
        buttons->addWidget(end);
        buttons->addWidget(m_transmit);
        buttons->addStretch();
        buttons->addWidget(m_language);
        buttons->addWidget(about);
        layout->addLayout(buttons);
        m_status = new QLabel(QStringLiteral("Stopped"), this);
        layout->addWidget(m_status);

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
        if (options.language == 1) m_language->setCurrentIndex(1);

        // The model's messages on this thread, and the model's state into the widgets.
        auto* pump = new QTimer(this);
        connect(pump, &QTimer::timeout, this, [] { PumpMessages(); });
        pump->start(10);
        auto* sync = new QTimer(this);
        connect(sync, &QTimer::timeout, this, [this] { m_view->Sync(); });
        sync->start(33);
        m_view->Sync();
    }

    ~CMainWindow() override {
        Call(Dispatch(), "EndAudio", DISPATCH_METHOD);
        m_view.reset();
    }

    void Start() {
        std::string ip;
        std::uint16_t port = 0;
        IDispatch* d = Dispatch();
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
        const bool ok = Call(d, "StartAudio", DISPATCH_METHOD);
        // A start while the link runs changes nothing, transmission included: the box keeps
        // showing what the link does.
        if (m_running) return;
        m_running = ok;
        m_status->setText(ok ? QStringLiteral("Running") : QStringLiteral("Start failed (see the diagnostic lines)"));
        // Joining to listen: the first capture buffer is 60 ms away, so nothing is sent.
        if (ok && m_listen) Call(d, "StopAudioTrans", DISPATCH_METHOD);
        m_updating = true;
        m_transmit->setChecked(ok && !m_listen);
        m_updating = false;
    }

    void End() {
        Call(Dispatch(), "EndAudio", DISPATCH_METHOD);
        m_running = false;
        m_status->setText(QStringLiteral("Stopped"));
        m_updating = true;
        m_transmit->setChecked(false);
        m_updating = false;
    }

    void About() {
        if (FindDialogTemplate(1)) {
            Call(Dispatch(), "AboutBox", DISPATCH_METHOD);
            return;
        }
        QMessageBox::about(this, QStringLiteral("About Quorvel"),
                           QStringLiteral("Quorvel: two-way voice over IP, as an embeddable control."));
    }

    std::string Describe() const { return m_view->Describe(); }

private:
    IDispatch* Dispatch() const { return static_cast<IDispatch*>(m_control); }

    Options m_options;
    COleControl* m_control;
    QFrame* m_face = nullptr;
    std::unique_ptr<CModelView> m_view;
    QLineEdit* m_local = nullptr;
    QLineEdit* m_remote = nullptr;
    QComboBox* m_codec = nullptr;
    QSpinBox* m_packTime = nullptr;
    QLineEdit* m_user = nullptr;
    QCheckBox* m_transmit = nullptr;
    bool m_listen = false;
    QComboBox* m_language = nullptr;
    QLabel* m_status = nullptr;
    bool m_updating = false;
    bool m_running = false;  // between a successful Start and End
};

}  // namespace
}  // namespace qv::gui

int main(int argc, char** argv) {
    using namespace qv;
    using namespace qv::gui;
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    Options options;
    const QStringList args = QApplication::arguments();
    std::vector<std::string> kept;
    for (const QString& a : args) kept.push_back(a.toStdString());
    std::vector<char*> argvKept;
    for (auto& s : kept) argvKept.push_back(s.data());
    if (!ParseOptions(static_cast<int>(argvKept.size()), argvKept.data(), &options)) {
        Usage(stderr);
        return 2;
    }
    std::string error;
    auto backends = InstallRealBackends(options.backends, &error);
    if (!backends) {
        std::fprintf(stderr, "quorvel-gui: %s\n", error.c_str());
        return 1;
    }
    const int zoom = options.zoom;
    SetModalRunner([zoom](CDialog& dialog) { return RunModal(dialog, zoom); });
    int status = 0;
    {
        ControlPtr control = CreateQuorvelControl(&error);
        if (!control) {
            std::fprintf(stderr, "quorvel-gui: cannot create the control: %s\n", error.c_str());
            SetModalRunner(nullptr);
            return 1;
        }
        {
            CMainWindow window(options, control.get());
            window.show();
            if (options.start) QTimer::singleShot(0, &window, [&window] { window.Start(); });
            if (!options.screenshot.empty()) {
                QTimer::singleShot(options.screenshotDelayMs, &window, [&window, &options, &status] {
                    const bool saved = window.grab().save(QString::fromStdString(options.screenshot), "PNG");
                    std::printf("%s", window.Describe().c_str());
                    std::fflush(stdout);
                    if (!saved) {
                        std::fprintf(stderr, "quorvel-gui: cannot save %s\n", options.screenshot.c_str());
                        status = 1;
                    }
                    QApplication::quit();
                });
            }
            const int r = app.exec();
            if (status == 0) status = r;
        }
        control.reset();
    }
    SetModalRunner(nullptr);
    return status;
}
