// The certificate dialog: defaults, warnings, validation, and generation with the real openssl behind a
// recording stand-in, including every failure and its clean-up.
#include "certificateDialog.h"
#include "openSslRecorder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

template <class T = QLineEdit> T* w(QWidget& parent, const char* name)
{
    T* widget = parent.findChild<T*>(name);
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
}

QString templates()
{
    return qEnvironmentVariable("MOX_TEST_SOURCE_DIR") + "/share/openssl";
}

} // namespace

class TestCertificateDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void defaultsAndWarnings();
    void suffixChecks_data();
    void suffixChecks();
    void validation();
    void generation_data();
    void generation();
    void failures_data();
    void failures();
    void timedOutStepIsKilledAndFails();
    void readOnlyTemplateWithoutPrivileges();

private:
    // A dialog on the test's folders with a subject that validates.
    std::unique_ptr<CertificateDialog> dialog(bool opcUa, const QString& cert, const QString& key,
                                              const QString& password = {}, const QString& uri = {});
    bool confirm(CertificateDialog& dialog);
    QString path(const QString& relative) const { return m_dir->filePath(relative); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<OpenSslRecorder> m_openssl;
};

void TestCertificateDialog::init()
{
    m_dir.reset(new QTemporaryDir);
    m_openssl.reset(new OpenSslRecorder(path("tool")));
    QVERIFY(!OpenSslRecorder::realOpenSsl().isEmpty());
    QVERIFY(QDir().mkpath(path("OpenSSL")));
    for (const char* name : {"/qvd_openssl.cnf", "/qvd_openssl_v3.ext"})
        QVERIFY(QFile::copy(templates() + name, path("OpenSSL") + name));
}

void TestCertificateDialog::cleanup()
{
    m_openssl.reset();
    m_dir.reset();
}

std::unique_ptr<CertificateDialog> TestCertificateDialog::dialog(bool opcUa, const QString& cert,
                                                                 const QString& key, const QString& password,
                                                                 const QString& uri)
{
    auto result = std::make_unique<CertificateDialog>(opcUa, path("OpenSSL"), cert, key, password, uri);
    w(*result, "organizationLineEdit")->setText("Mox");
    w(*result, "localityLineEdit")->setText("Munich");
    w(*result, "stateLineEdit")->setText("Bavaria");
    w(*result, "countryLineEdit")->setText("DE");
    return result;
}

bool TestCertificateDialog::confirm(CertificateDialog& dialog)
{
    w<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    return dialog.result() == QDialog::Accepted;
}

void TestCertificateDialog::defaultsAndWarnings()
{
    const QString host = QHostInfo::localHostName();
    const QString warning = CertificateDialog::s_warningStyle;

    // A configured password: end part "TestServer", key protected with it, no warning until it differs.
    auto configured = dialog(true, path("c.pem"), path("k.pem"), "s3cret", "urn:MOX:UA:TestServer");
    auto* password = w(*configured, "passwordLineEdit");
    QCOMPARE(w(*configured, "nameLineEdit")->text(), "MOX-OPC_UA@" + host);
    QCOMPARE(w(*configured, "applicationURILineEdit")->text(), QString("urn:MOX:UA:TestServer"));
    QCOMPARE(w(*configured, "applicationURILineEdit")->styleSheet(), QString());
    QVERIFY(w<QCheckBox>(*configured, "passwordCheckBox")->isChecked() && password->isEnabled());
    QCOMPARE(w(*configured, "passwordRepeatLineEdit")->text(), QString("s3cret"));
    QCOMPARE(password->styleSheet(), QString());
    QTest::keyClick(password, Qt::Key_Backspace);
    QCOMPARE(password->styleSheet(), warning);
    QCOMPARE(password->toolTip(), QString("APPLICATION_PRIVATE_KEY_PASSWORD in INI is: s3cret"));

    // No password: a URI that differs warns; typed edits and the machine-name box recompose it.
    auto plain = dialog(true, path("c.pem"), path("k.pem"), "", "urn:MOX:UA:Plant");
    auto* uri = w(*plain, "applicationURILineEdit");
    QCOMPARE(uri->text(), QString("urn:MOX:UA"));
    QCOMPARE(uri->toolTip(), QString("APPLICATION_URI in INI is: urn:MOX:UA:Plant"));
    QTest::keyClicks(w(*plain, "endPartLineEdit"), "Plant");
    QCOMPARE(uri->styleSheet(), QString());
    w<QCheckBox>(*plain, "useNameOfTheMachineCheckBox")->click();
    QCOMPARE(uri->text(), "urn:" + host + ":MOX:UA:Plant");
    QCOMPARE(uri->styleSheet(), warning);
    QCOMPARE(w<QTextEdit>(*plain, "domainNamesTextEdit")->toPlainText(), host);
    QVERIFY(!w(*plain, "passwordLineEdit")->isEnabled());
    w<QCheckBox>(*plain, "passwordCheckBox")->setChecked(true);
    QVERIFY(w(*plain, "passwordLineEdit")->isEnabled());
    QCOMPARE(w(*plain, "passwordLineEdit")->styleSheet(), warning);

    // Core: no OPC UA group and no password, and the group's disabled state keeps alternative names out.
    auto core = dialog(false, path("c.pem"), path("k.pem"));
    QCOMPARE(w(*core, "nameLineEdit")->text(), "MOX@" + host);
    QVERIFY(w<QGroupBox>(*core, "groupBox_opcua")->isHidden() &&
            !w<QGroupBox>(*core, "groupBox_opcua")->isEnabled());
    QVERIFY(w<QCheckBox>(*core, "passwordCheckBox")->isHidden() &&
            !w<QCheckBox>(*core, "passwordCheckBox")->isEnabled());
}

void TestCertificateDialog::suffixChecks_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("certText");
    QTest::addColumn<QString>("keyText");
    QTest::addColumn<QString>("status");
    const QString badCert = "Certificate have to be one of .der, .cer, .cert, .crt or .pem extensions.";
    const QString bad = "Bad extension of the requested files.";
    QTest::newRow(".cert is DER") << "x.cert"
                                  << "x.key"
                                  << "Certificate: x.cert (DER encoding)"
                                  << "Private key: x.key (PEM encoding)"
                                  << "";
    QTest::newRow("upper-case PEM") << "x.PEM"
                                    << "x.pem" << badCert << "Private key: x.pem (PEM encoding)" << bad;
    QTest::newRow("key .der") << "x.pem"
                              << "x.der"
                              << "Certificate: x.pem (PEM encoding)"
                              << "Private key have to be one of .key or .pem extensions." << bad;
    QTest::newRow("same file") << "x.pem"
                               << "x.pem"
                               << "Certificate: x.pem (PEM encoding)"
                               << "Private key: x.pem (PEM encoding)"
                               << "The requested files has the same name.";
}

void TestCertificateDialog::suffixChecks()
{
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, certText);
    QFETCH(QString, keyText);
    QFETCH(QString, status);
    CertificateDialog dialog(true, path("OpenSSL"), path(cert), path(key), "", "");
    QCOMPARE(w<QLabel>(dialog, "certLabel")->text(), certText);
    QCOMPARE(w<QLabel>(dialog, "keyLabel")->text(), keyText);
    QCOMPARE(w<QLabel>(dialog, "statusLabel")->text(), status);
    // Nothing in the dialog can enable a refused OK again.
    dialog.validate();
    QCOMPARE(w<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok)->isEnabled(),
             status.isEmpty());
}

void TestCertificateDialog::validation()
{
    auto form = dialog(true, path("c.pem"), path("k.pem"), "cfg");
    w(*form, "nameLineEdit")->clear();
    w(*form, "organizationLineEdit")->setText("A/B");
    w(*form, "organizationUnitLineEdit")->setText("x\\y");
    w(*form, "stateLineEdit")->setText("say \"hi\"");
    w(*form, "localityLineEdit")->setText("  "); // blanks and a one-letter country are accepted
    w(*form, "countryLineEdit")->setText("D");
    QTest::keyClicks(w(*form, "passwordLineEdit"), "x"); // yellow: differs from the configuration

    QVERIFY(!confirm(*form));
    QVERIFY(m_openssl->calls().isEmpty());
    const QString subjectError = "This field cannot contains slash, backslash or quotation.";
    QCOMPARE(w(*form, "nameLineEdit")->toolTip(), QString("This field is required."));
    QCOMPARE(w(*form, "nameLineEdit")->styleSheet(), CertificateDialog::s_invalidStyle);
    for (const char* name : {"organizationLineEdit", "organizationUnitLineEdit", "stateLineEdit"})
        QCOMPARE(w(*form, name)->toolTip(), subjectError);
    QCOMPARE(w(*form, "localityLineEdit")->styleSheet(), QString());
    QCOMPARE(w(*form, "countryLineEdit")->styleSheet(), QString());
    QCOMPARE(w(*form, "passwordRepeatLineEdit")->toolTip(), QString("The passwords have to match."));
    QCOMPARE(w(*form, "passwordLineEdit")->styleSheet(), QString()); // cleared with the other marks

    // Each round starts clean; a protected key needs both passwords.
    w(*form, "nameLineEdit")->setText("n");
    w(*form, "organizationLineEdit")->setText("o");
    w(*form, "organizationUnitLineEdit")->clear();
    w(*form, "stateLineEdit")->setText("s");
    w(*form, "passwordLineEdit")->clear();
    w(*form, "passwordRepeatLineEdit")->clear();
    QVERIFY(!form->validate());
    QCOMPARE(w(*form, "organizationLineEdit")->styleSheet(), QString());
    QCOMPARE(w(*form, "passwordLineEdit")->toolTip(), QString("This field is required."));
    w<QCheckBox>(*form, "passwordCheckBox")->setChecked(false);
    QVERIFY(form->validate());
}

void TestCertificateDialog::generation_data()
{
    QTest::addColumn<bool>("opcUa");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QList<int>>("indexes"); // key size, digest, validity
    QTest::addColumn<QString>("domains");
    QTest::addColumn<QString>("unit");
    QTest::newRow("OPC UA, PEM, defaults") << true << "pki/own/cert.pem"
                                           << "" << QList<int>{1, 0, 7} << "localhost"
                                           << "Unit";
    QTest::newRow("OPC UA, DER, pass phrase")
        << true << "c/x.der"
        << "pa ss" << QList<int>{2, 1, 9} << "one.example\n\n two.example\n"
        << "";
    QTest::newRow("core, 1024 bits, 1 day") << false << "moxcore/moxcore.cer"
                                            << "" << QList<int>{0, 0, 0} << ""
                                            << "Core";
}

void TestCertificateDialog::generation()
{
    QFETCH(bool, opcUa);
    QFETCH(QString, cert);
    QFETCH(QString, password);
    QFETCH(QList<int>, indexes);
    QFETCH(QString, domains);
    QFETCH(QString, unit);
    const QString certPath = path(cert);
    const QString keyPath = path("k/private/key.pem");
    const QString size = QStringList{"1024", "2048", "3072"}[indexes[0]];
    const QString digest = indexes[1] == 0 ? "sha256" : "sha512";
    const QString days = QStringList{"1", "", "", "", "", "", "", "1825", "", "7300"}[indexes[2]];
    const bool pem = cert.endsWith(".pem");
    // openssl keeps the mode of a key file it overwrites: an old readable one must still end up private.
    write(keyPath, "old");
    QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);

    auto form = dialog(opcUa, certPath, keyPath, "", "urn:MOX:UA");
    w(*form, "organizationUnitLineEdit")->setText(unit);
    w<QComboBox>(*form, "rsaKeyStrengthComboBox")->setCurrentIndex(indexes[0]);
    w<QComboBox>(*form, "signatureAlgorithmComboBox")->setCurrentIndex(indexes[1]);
    w<QComboBox>(*form, "certificateValidityComboBox")->setCurrentIndex(indexes[2]);
    w<QTextEdit>(*form, "domainNamesTextEdit")->setPlainText(domains);
    w<QTextEdit>(*form, "ipAddressesTextEdit")->setPlainText("127.0.0.1");
    w<QCheckBox>(*form, "passwordCheckBox")->setChecked(!password.isEmpty());
    w(*form, "passwordLineEdit")->setText(password);
    w(*form, "passwordRepeatLineEdit")->setText(password);
    const QString name = w(*form, "nameLineEdit")->text();
    QVERIFY(confirm(*form));
    QCOMPARE(w<QLabel>(*form, "statusLabel")->text(), QString("Generating the certificate..."));

    // The exact command lines; a pass phrase travels in the environment only.
    const QString csr = QFileInfo(certPath).absolutePath() + "/temp.csr";
    const QString ext = QFileInfo(certPath).absolutePath() + "/openssl_v3.ext";
    const QString source = QString("env:") + OpenSslTool::passphraseVariable;
    const QStringList passin = password.isEmpty() ? QStringList() : QStringList{"-passin", source};
    const QList<QStringList> expected{
        QStringList{"genrsa"} +
            (password.isEmpty() ? QStringList() : QStringList{"-des3", "-passout", source}) +
            QStringList{"-out", keyPath, size},
        QStringList{"req", "-new", "-out", csr, "-key", keyPath, "-subj",
                    "/C=DE/ST=Bavaria/L=Munich/O=Mox/OU=" + unit + "/CN=" + name, "-config",
                    path("OpenSSL/qvd_openssl.cnf")} +
            passin,
        QStringList{"x509", "-req", "-in", csr, "-signkey", keyPath, "-out", certPath, "-extfile", ext} +
            passin + QStringList{"-" + digest, "-days", days, "-outform", pem ? "PEM" : "DER"}};
    const QList<OpenSslRecorder::Call> calls = m_openssl->calls();
    QCOMPARE(calls.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(calls[i].arguments, expected[i]);
        QCOMPARE(calls[i].passphrase, password.isEmpty() ? QString("<unset>") : password);
    }
    // The alternative names appended to the template exactly as typed, empty lines dropped.
    QStringList san{"URI:urn:MOX:UA"};
    for (const QString& domain : domains.split('\n', Qt::SkipEmptyParts))
        san << "DNS:" + domain;
    const QByteArray amendment =
        opcUa ? "\nsubjectAltName=" + (san << "IP:127.0.0.1").join(',').toUtf8() : "";
    QCOMPARE(readAll(m_openssl->file("ext.seen")), readAll(templates() + "/qvd_openssl_v3.ext") + amendment);

    QVERIFY(!QFile::exists(csr) && !QFile::exists(ext));
    QCOMPARE(int(QFile::permissions(keyPath) & 0x7077), int(QFile::ReadOwner | QFile::WriteOwner));
    QCOMPARE(readAll(keyPath).startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"), !password.isEmpty());

    // What the certificate holds, read back by openssl; it belongs to the key.
    auto run = [](const QStringList& arguments) {
        QProcess process;
        process.start(OpenSslRecorder::realOpenSsl(), arguments);
        process.waitForFinished(60000);
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    const QStringList in{"-in", certPath, "-inform", pem ? "PEM" : "DER", "-noout"};
    const QString keyModulus =
        run({"rsa", "-in", keyPath, "-noout", "-modulus", "-passin", "pass:" + password});
    QVERIFY(keyModulus.startsWith("Modulus="));
    QCOMPARE(run(QStringList{"x509", "-modulus"} + in), keyModulus);
    const QString text = run(QStringList{"x509", "-text"} + in);
    QVERIFY2(text.contains("Public-Key: (" + size + " bit)"), qPrintable(text));
    QVERIFY(text.contains("Signature Algorithm: " + digest + "WithRSAEncryption"));
    const QRegularExpressionMatch dates =
        QRegularExpression("Not Before: (.*) GMT\\s*Not After : (.*) GMT").match(text);
    const QDateTime from = QLocale::c().toDateTime(dates.captured(1).simplified(), "MMM d HH:mm:ss yyyy");
    QCOMPARE(from.daysTo(QLocale::c().toDateTime(dates.captured(2).simplified(), "MMM d HH:mm:ss yyyy")),
             days.toLongLong());
    QVERIFY(text.contains("O = Mox, " + (unit.isEmpty() ? "" : "OU = " + unit + ", ") + "CN = " + name));
    QCOMPARE(text.contains("Subject Alternative Name"), opcUa);
    // Self-signed: the authority key identifier is the key's own, not the issuer's name and serial.
    const QRegularExpressionMatch ids =
        QRegularExpression("Subject Key Identifier: *\\n *(\\S+).*Authority Key Identifier: *\\n *(\\S+)\\n",
                           QRegularExpression::DotMatchesEverythingOption)
            .match(text);
    QVERIFY2(ids.hasMatch() && ids.captured(1) == ids.captured(2), qPrintable(text));
}

void TestCertificateDialog::failures_data()
{
    QTest::addColumn<bool>("opcUa");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("earlier"); // files already at the output paths
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("calls");
    QTest::addColumn<QString>("left"); // of the output files, afterwards
    const QString copy = "Cannot copy the v3 extension file to the certificate folder.";
    const QString key = "Cannot generate the private key.";
    const QString csr = "Cannot generate the CSR (certificate signing request).";
    const QString cert = "Cannot generate the certificate.";
    QTest::newRow("missing CNF") << true << "no-cnf"
                                 << "key cert"
                                 << "Missing the CNF file: %1/qvd_openssl.cnf" << 0 << "key cert";
    QTest::newRow("missing EXT") << true << "no-ext"
                                 << "key cert"
                                 << "Missing the EXT file: %1/qvd_openssl_v3.ext" << 0 << "key cert";
    QTest::newRow("missing EXT, core") << false << "no-ext"
                                       << "key cert" << copy << 0 << "key cert";
    QTest::newRow("stale openssl_v3.ext") << true << "stale"
                                          << "key cert" << copy << 0 << "key cert";
    QTest::newRow("no openssl on PATH") << true << "no-openssl"
                                        << "key cert" << key << 0 << "cert";
    QTest::newRow("key step fails") << true << "FAIL genrsa"
                                    << "cert" << key << 1 << "cert";
    QTest::newRow("key step writes nothing") << true << "NOOUTPUT genrsa"
                                             << "cert" << key << 1 << "cert";
    QTest::newRow("request step fails") << true << "FAIL req"
                                        << "cert" << csr << 2 << "cert";
    QTest::newRow("request step writes nothing") << true << "NOOUTPUT req"
                                                 << "cert" << csr << 2 << "cert";
    QTest::newRow("signing step fails") << true << "FAIL x509"
                                        << "cert" << cert << 3 << "";
    QTest::newRow("signing step writes nothing") << false << "NOOUTPUT x509"
                                                 << "" << cert << 3 << "";
}

void TestCertificateDialog::failures()
{
    QFETCH(bool, opcUa);
    QFETCH(QString, setup);
    QFETCH(QString, earlier);
    QFETCH(QString, message);
    QFETCH(int, calls);
    QFETCH(QString, left);
    const QString certPath = path("own/cert.pem");
    const QString keyPath = path("own/key.pem");
    for (const QString& which : earlier.split(' ', Qt::SkipEmptyParts))
        write(which == "key" ? keyPath : certPath, "earlier");
    write(path("own/unrelated"), "");
    if (setup == "no-cnf" || setup == "no-ext")
        QVERIFY(QFile::remove(
            path(setup == "no-cnf" ? "OpenSSL/qvd_openssl.cnf" : "OpenSSL/qvd_openssl_v3.ext")));
    if (setup == "stale")
        write(path("own/openssl_v3.ext"), "stale");
    if (setup == "no-openssl")
        qputenv("PATH", path("empty").toUtf8());
    if (setup.contains(' ')) { // a failing step first leaves a partial output behind
        qputenv("MOX_FAKE_" + setup.section(' ', 0, 0).toUtf8(), setup.section(' ', 1).toUtf8());
        qputenv("MOX_FAKE_PARTIAL", "1");
    }

    auto form = dialog(opcUa, certPath, keyPath);
    QVERIFY(!confirm(*form));
    QCOMPARE(w<QLabel>(*form, "statusLabel")->text(),
             message.replace("%1", QDir(path("OpenSSL")).absolutePath()));
    QCOMPARE(w<QLabel>(*form, "statusLabel")->styleSheet(), QString("color: red;"));
    QCOMPARE(m_openssl->calls().size(), calls);
    if (left.contains("cert"))
        QCOMPARE(readAll(certPath), QByteArray("earlier"));
    // No temporary file outlives the run; a stale one is not ours to remove.
    QStringList expected{"unrelated"};
    if (setup == "stale")
        expected << "openssl_v3.ext";
    for (const QString& which : left.split(' ', Qt::SkipEmptyParts))
        expected << which + ".pem";
    expected.sort();
    QStringList files = QDir(path("own")).entryList(QDir::Files);
    files.sort();
    QCOMPARE(files, expected);
}

void TestCertificateDialog::timedOutStepIsKilledAndFails()
{
    // The signing step writes the certificate and never ends: it is killed after its time limit and fails,
    // although its output exists.
    qputenv("MOX_FAKE_HANG", "x509");
    qputenv("MOX_FAKE_PARTIAL", "1");
    auto form = dialog(true, path("own/cert.pem"), path("own/key.pem"));
    QVERIFY(!confirm(*form));
    QCOMPARE(w<QLabel>(*form, "statusLabel")->text(), QString("Cannot generate the certificate."));
    QCOMPARE(m_openssl->calls().size(), 3);
    QVERIFY2(!QFileInfo::exists("/proc/" + readAll(m_openssl->file("last.pid")).trimmed()), "still running");
    QCOMPARE(QDir(path("own")).entryList(QDir::Files), QStringList());
}

void TestCertificateDialog::readOnlyTemplateWithoutPrivileges()
{
    if (geteuid() == 0) {
        // root writes into read-only files anyway: run this case again as nobody.
        const QStringList nobody{"--reuid=65534", "--regid=65534", "--clear-groups"};
        const QString self = QCoreApplication::applicationFilePath();
        if (QProcess::execute("setpriv", nobody + QStringList{"test", "-x", self, "-a", "-r", templates()}) !=
            0)
            QSKIP("the build or source folder cannot be reached by an unprivileged user");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start("setpriv", nobody + QStringList{self, QTest::currentTestFunction()});
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitCode(), 0);
        return;
    }
    // An extension template installed read-only still gives an amendable copy.
    QVERIFY(QFile::setPermissions(path("OpenSSL/qvd_openssl_v3.ext"), QFile::ReadOwner | QFile::ReadOther));
    auto form = dialog(true, path("own/cert.pem"), path("own/key.pem"));
    QVERIFY2(confirm(*form), qPrintable(w<QLabel>(*form, "statusLabel")->text()));
    QVERIFY(readAll(m_openssl->file("ext.seen")).contains("\nsubjectAltName=URI:urn:MOX:UA,DNS:"));
}

QTEST_MAIN(TestCertificateDialog)
#include "tst_certificatedialog.moc"
