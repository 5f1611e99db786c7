// kestrune-testhost: one headless engine per process for multi-process tests, driven by
// JSON lines on stdin (README.md beside this file).

#include "HostApp.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// --profile must take effect before anything (Qt included) reads HOME or the XDG folders,
// so it is read from argv before the application object exists.
QString profileArgument(int argc, char** argv)
{
    // The first match wins, in either spelling: "--profile dir" or "--profile=dir", whose prefix
    // is 10 characters long. A trailing "--profile" without a value yields an empty string here,
    // and the parser in main then rejects it.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc)
            return QString::fromLocal8Bit(argv[i + 1]);
        if (std::strncmp(argv[i], "--profile=", 10) == 0)
            return QString::fromLocal8Bit(argv[i] + 10);
    }
    return {};
}

// Creates the private folders, points the environment at them and moves into the work folder. It
// stops at the first failure, so variables set before that stay changed; main exits in that case.
bool setUpProfile(const QString& dir)
{
    // Made absolute while the original working directory still applies, because the variables must
    // stay valid after the chdir below.
    const QString root = QDir(dir).absolutePath();
    struct Sub
    {
        const char* env;
        const char* name;
    };
    const Sub subs[] = {{"HOME", "home"},
                        {"XDG_CONFIG_HOME", "config"},
                        {"XDG_DATA_HOME", "data"},
                        {"XDG_CACHE_HOME", "cache"},
                        {"XDG_RUNTIME_DIR", "runtime"}};
    // mkpath also succeeds for a folder that already exists, so a profile can be used again. Mode
    // 0700 matters most for XDG_RUNTIME_DIR, which must be accessible to its owner alone.
    for (const Sub& s : subs) {
        const QString path = root + QLatin1Char('/') + QLatin1String(s.name);
        if (!QDir().mkpath(path))
            return false;
        ::chmod(QFile::encodeName(path).constData(), 0700);
        ::setenv(s.env, QFile::encodeName(path).constData(), 1);
    }
    // Relative download folders ("downloads") land inside the profile too.
    const QString work = root + QStringLiteral("/work");
    return QDir().mkpath(work) && ::chdir(QFile::encodeName(work).constData()) == 0;
}

// Reports a start-up failure as one event line on stdout, in JSON like the rest of the protocol.
// Compact output keeps it on a single line, and it needs no application object, so it works before
// one exists.
void fatal(const QString& text)
{
    const QByteArray line = QJsonDocument(QJsonObject{{QStringLiteral("event"), QStringLiteral("fatal")},
                                                      {QStringLiteral("error"), text}})
                                .toJson(QJsonDocument::Compact);
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

// A JSON object given inline or as "@file".
bool readJsonArgument(const QString& value, QJsonObject* out, QString* error)
{
    // An object starts with a brace, so a leading "@" cannot be mistaken for inline JSON. A
    // relative file name is resolved against the current directory, which is the profile's work
    // folder when --profile is given.
    QByteArray bytes = value.toUtf8();
    if (value.startsWith(QLatin1Char('@'))) {
        QFile f(value.mid(1));
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(value.mid(1));
            return false;
        }
        bytes = f.readAll();
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    // Covers both text that does not parse and valid JSON of another kind, such as an array. On
    // failure *out is left untouched.
    if (!doc.isObject()) {
        *error = QStringLiteral("not a JSON object: %1").arg(err.errorString());
        return false;
    }
    *out = doc.object();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to stay ahead of QCoreApplication, since the environment must be in place before Qt
    // looks at it.
    const QString profile = profileArgument(argc, argv);
    if (!profile.isEmpty() && !setUpProfile(profile)) {
        fatal(QStringLiteral("cannot prepare the profile folder %1").arg(profile));
        return 2;
    }

    QCoreApplication app(argc, argv);
    // The client's identity: settings and app-data paths are those of the real client.
    QCoreApplication::setOrganizationName(QStringLiteral("Velotrop"));
    QCoreApplication::setApplicationName(QStringLiteral("VelotropDesktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.3"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Headless Kestrune engine for tests."));
    parser.addHelpOption();
    const QCommandLineOption serverOpt(QStringLiteral("server"), QStringLiteral("Server base URL."),
                                       QStringLiteral("url"));
    const QCommandLineOption loginDataOpt(QStringLiteral("login-data"),
                                          QStringLiteral("Login reply as JSON, or @file holding it."),
                                          QStringLiteral("json"));
    const QCommandLineOption loginOpt(QStringLiteral("login"), QStringLiteral("Log in with user:password."),
                                      QStringLiteral("user:password"));
    const QCommandLineOption deviceIdOpt(QStringLiteral("device-id"),
                                         QStringLiteral("Device ID for --login (generated when absent)."),
                                         QStringLiteral("id"));
    const QCommandLineOption deviceNameOpt(
        QStringLiteral("device-name"), QStringLiteral("Device name for --login."), QStringLiteral("name"));
    // Its value was already used above; it is declared here so that the parser accepts it and
    // lists it in the help.
    const QCommandLineOption profileOpt(
        QStringLiteral("profile"), QStringLiteral("Private HOME and XDG folders are made under this folder."),
        QStringLiteral("dir"));
    const QCommandLineOption lanOpt(QStringLiteral("lan-ip"), QStringLiteral("Advertise this LAN address."),
                                    QStringLiteral("ip"));
    const QCommandLineOption timingOpt(QStringLiteral("timing"),
                                       QStringLiteral("Engine timings as JSON (or @file)."),
                                       QStringLiteral("json"));
    const QCommandLineOption muteOpt(QStringLiteral("mute"), QStringLiteral("Leave out events of this name."),
                                     QStringLiteral("event"));
    parser.addOptions({serverOpt, loginDataOpt, loginOpt, deviceIdOpt, deviceNameOpt, profileOpt, lanOpt,
                       timingOpt, muteOpt});
    // Ends the process itself for --help, an unknown option or a missing value, so the code below
    // sees well-formed options.
    parser.process(app);

    HostApp::Options o;
    o.serverBaseUrl = parser.value(serverOpt);
    if (o.serverBaseUrl.isEmpty()) {
        fatal(QStringLiteral("--server is required"));
        return 2;
    }
    QString error;
    // When both login options are given, --login-data wins and --login is ignored.
    if (parser.isSet(loginDataOpt)) {
        if (!readJsonArgument(parser.value(loginDataOpt), &o.loginData, &error)) {
            fatal(QStringLiteral("--login-data: ") + error);
            return 2;
        }
    } else if (parser.isSet(loginOpt)) {
        const QString pair = parser.value(loginOpt);
        // Splits at the first colon, so a password may contain more of them: "ann:x:y" gives user
        // "ann" and password "x:y". A result of -1 (no colon) or 0 (empty user) is refused, while
        // an empty password passes.
        const int colon = pair.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            fatal(QStringLiteral("--login expects user:password"));
            return 2;
        }
        o.loginUser = pair.left(colon);
        o.loginPassword = pair.mid(colon + 1);
        // The device ID travels inside loginData, which holds nothing else on this path.
        if (parser.isSet(deviceIdOpt))
            o.loginData.insert(QStringLiteral("deviceId"), parser.value(deviceIdOpt));
    } else {
        fatal(QStringLiteral("--login-data or --login is required"));
        return 2;
    }
    if (parser.isSet(deviceNameOpt))
        o.deviceName = parser.value(deviceNameOpt);
    o.lanIp = parser.value(lanOpt);
    // The file or text is read just when the option is set; otherwise o.timing stays empty.
    if (parser.isSet(timingOpt) && !readJsonArgument(parser.value(timingOpt), &o.timing, &error)) {
        fatal(QStringLiteral("--timing: ") + error);
        return 2;
    }
    for (const QString& m : parser.values(muteOpt))
        o.mute.insert(m);

    // Built after the application object and so destroyed before it. If start fails, the process
    // exits with 2, as for bad arguments, without entering the event loop.
    HostApp host(o);
    if (!host.start())
        return 2;
    return app.exec();
}
