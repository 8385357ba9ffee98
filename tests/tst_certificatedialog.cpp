// The certificate dialog: defaults, live warnings, validation and generation with the real openssl (through a
// recording stand-in), including every failure and its clean-up.
#include "certificateDialog.h"
#include "openSslRecorder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

QString sourceTemplate(const char* name)
{
    return qEnvironmentVariable("MOX_TEST_SOURCE_DIR") + QStringLiteral("/share/openssl/") +
           QLatin1String(name);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Owner, group and other bits (Qt's "user" bits only repeat the owner's for our own files).
int modeOf(const QString& path)
{
    return int(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser));
}

template <typename T> T* child(QWidget& parent, const char* name)
{
    T* widget = parent.findChild<T*>(QLatin1String(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

} // namespace

class TestCertificateDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaults_data();
    void defaults();
    void uriAndPasswordWarnings();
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
    // A dialog on the test's folders; the subject is filled so that it validates.
    std::unique_ptr<CertificateDialog> makeDialog(bool opcUa, const QString& cert, const QString& key,
                                                  const QString& password = QString(),
                                                  const QString& uri = QString());
    QString run(const QStringList& arguments);
    QString path(const QString& relative) const { return m_dir->filePath(relative); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<OpenSslRecorder> m_openssl;
    QString m_opensslDir;
};

void TestCertificateDialog::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_openssl.reset(new OpenSslRecorder(path("tool")));
    QVERIFY(!m_openssl->realOpenSsl().isEmpty());
    m_opensslDir = path("OpenSSL");
    QVERIFY(QDir().mkpath(m_opensslDir));
    QVERIFY(QFile::copy(sourceTemplate("qvd_openssl.cnf"), m_opensslDir + "/qvd_openssl.cnf"));
    QVERIFY(QFile::copy(sourceTemplate("qvd_openssl_v3.ext"), m_opensslDir + "/qvd_openssl_v3.ext"));
}

void TestCertificateDialog::cleanup()
{
    m_openssl.reset();
    m_dir.reset();
}

std::unique_ptr<CertificateDialog> TestCertificateDialog::makeDialog(bool opcUa, const QString& cert,
                                                                     const QString& key,
                                                                     const QString& password,
                                                                     const QString& uri)
{
    std::unique_ptr<CertificateDialog> dialog(
        new CertificateDialog(opcUa, m_opensslDir, cert, key, password, uri, nullptr));
    child<QLineEdit>(*dialog, "organizationLineEdit")->setText("Mox");
    child<QLineEdit>(*dialog, "localityLineEdit")->setText("Munich");
    child<QLineEdit>(*dialog, "stateLineEdit")->setText("Bavaria");
    child<QLineEdit>(*dialog, "countryLineEdit")->setText("DE");
    return dialog;
}

QString TestCertificateDialog::run(const QStringList& arguments)
{
    QProcess process;
    process.start(m_openssl->realOpenSsl(), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QStringLiteral("<failed: %1>").arg(QString::fromUtf8(process.readAllStandardError()));
    return QString::fromUtf8(process.readAllStandardOutput());
}

void TestCertificateDialog::defaults_data()
{
    QTest::addColumn<bool>("opcUa");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("endPart");
    QTest::addColumn<QString>("uri");
    QTest::addColumn<bool>("protect");
    const QString host = QHostInfo::localHostName();
    QTest::newRow("OPC UA, configured password") << true << "secret"
                                                 << "MOX-OPC_UA@" + host << "TestServer"
                                                 << "urn:MOX:UA:TestServer" << true;
    QTest::newRow("OPC UA, no password") << true << ""
                                         << "MOX-OPC_UA@" + host << ""
                                         << "urn:MOX:UA" << false;
    QTest::newRow("core") << false << ""
                          << "MOX@" + host << ""
                          << "" << false;
}

void TestCertificateDialog::defaults()
{
    QFETCH(bool, opcUa);
    QFETCH(QString, password);
    QFETCH(QString, name);
    QFETCH(QString, endPart);
    QFETCH(QString, uri);
    QFETCH(bool, protect);
    CertificateDialog dialog(opcUa, m_opensslDir, path("c/cert.pem"), path("k/key.pem"), password,
                             "urn:configured", nullptr);

    QCOMPARE(child<QLineEdit>(dialog, "nameLineEdit")->text(), name);
    QCOMPARE(child<QLineEdit>(dialog, "endPartLineEdit")->text(), endPart);
    QCOMPARE(child<QLineEdit>(dialog, "applicationURILineEdit")->text(), uri);
    QCOMPARE(child<QComboBox>(dialog, "rsaKeyStrengthComboBox")->currentText(), QString("2048 bits"));
    QCOMPARE(child<QComboBox>(dialog, "signatureAlgorithmComboBox")->currentText(), QString("SHA 256"));
    QCOMPARE(child<QComboBox>(dialog, "certificateValidityComboBox")->currentText(), QString("5 Years"));

    auto* box = child<QCheckBox>(dialog, "passwordCheckBox");
    auto* pass = child<QLineEdit>(dialog, "passwordLineEdit");
    auto* repeat = child<QLineEdit>(dialog, "passwordRepeatLineEdit");
    QCOMPARE(box->isChecked(), protect);
    QCOMPARE(pass->isEnabled(), protect);
    QCOMPARE(repeat->isEnabled(), protect);
    QCOMPARE(pass->text(), password);
    QCOMPARE(repeat->text(), password);
    // The configured password itself never warns.
    QCOMPARE(pass->styleSheet(), QString());

    auto* group = child<QGroupBox>(dialog, "groupBox_opcua");
    QCOMPARE(group->isHidden(), !opcUa);
    QCOMPARE(group->isEnabled(), opcUa);
    QCOMPARE(box->isHidden(), !opcUa);
    QCOMPARE(box->isEnabled(), opcUa);
    QCOMPARE(child<QTextEdit>(dialog, "domainNamesTextEdit")->toPlainText(),
             opcUa ? QHostInfo::localHostName() : QString());
    QCOMPARE(child<QLabel>(dialog, "certLabel")->text(), QString("Certificate: cert.pem (PEM encoding)"));
    QCOMPARE(child<QLabel>(dialog, "keyLabel")->text(), QString("Private key: key.pem (PEM encoding)"));
    QVERIFY(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok)->isEnabled());
    QCOMPARE(dialog.windowTitle(), QString("Generate certificate"));
}

void TestCertificateDialog::uriAndPasswordWarnings()
{
    CertificateDialog dialog(true, m_opensslDir, path("cert.pem"), path("key.pem"), "", "urn:MOX:UA:Plant",
                             nullptr);
    auto* uri = child<QLineEdit>(dialog, "applicationURILineEdit");
    auto* endPart = child<QLineEdit>(dialog, "endPartLineEdit");
    QCOMPARE(uri->styleSheet(), CertificateDialog::s_warningStyle);
    QCOMPARE(uri->toolTip(), QString("APPLICATION_URI in INI is: urn:MOX:UA:Plant"));

    // Typing recomposes the URI; reaching the configured one clears the warning.
    QTest::keyClicks(endPart, "Plant");
    QCOMPARE(uri->text(), QString("urn:MOX:UA:Plant"));
    QCOMPARE(uri->styleSheet(), QString());
    QCOMPARE(uri->toolTip(), QString());
    // A programmatic change is not an edit and recomposes nothing.
    endPart->setText("Other");
    QCOMPARE(uri->text(), QString("urn:MOX:UA:Plant"));

    child<QCheckBox>(dialog, "useNameOfTheMachineCheckBox")->click();
    QCOMPARE(uri->text(), "urn:" + QHostInfo::localHostName() + ":MOX:UA:Other");
    QCOMPARE(uri->styleSheet(), CertificateDialog::s_warningStyle);

    // Without a configured password, protecting the key warns at once and unprotecting clears it.
    auto* box = child<QCheckBox>(dialog, "passwordCheckBox");
    auto* pass = child<QLineEdit>(dialog, "passwordLineEdit");
    box->setChecked(true);
    QVERIFY(pass->isEnabled());
    QCOMPARE(pass->styleSheet(), CertificateDialog::s_warningStyle);
    QCOMPARE(pass->toolTip(), QString("APPLICATION_PRIVATE_KEY_PASSWORD in INI is: "));
    box->setChecked(false);
    QVERIFY(!pass->isEnabled());
    QCOMPARE(pass->styleSheet(), QString());

    // With one: a different typed password or an unticked box warns and shows the configured one.
    CertificateDialog configured(true, m_opensslDir, path("cert.pem"), path("key.pem"), "s3cret", "",
                                 nullptr);
    auto* box2 = child<QCheckBox>(configured, "passwordCheckBox");
    auto* pass2 = child<QLineEdit>(configured, "passwordLineEdit");
    QTest::keyClick(pass2, Qt::Key_Backspace);
    QCOMPARE(pass2->styleSheet(), CertificateDialog::s_warningStyle);
    QCOMPARE(pass2->toolTip(), QString("APPLICATION_PRIVATE_KEY_PASSWORD in INI is: s3cret"));
    QTest::keyClicks(pass2, "t");
    QCOMPARE(pass2->styleSheet(), QString());
    box2->setChecked(false);
    QCOMPARE(pass2->styleSheet(), CertificateDialog::s_warningStyle);
    QCOMPARE(pass2->text(), QString("s3cret"));
}

void TestCertificateDialog::suffixChecks_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("certText");
    QTest::addColumn<QString>("keyText");
    QTest::addColumn<QString>("status");
    const QString badCert = "Certificate have to be one of .der, .cer, .cert, .crt or .pem extensions.";
    const QString badKey = "Private key have to be one of .key or .pem extensions.";
    const QString bad = "Bad extension of the requested files.";
    QTest::newRow("cert DER") << "a/x.cert"
                              << "a/x.key" << true << "Certificate: x.cert (DER encoding)"
                              << "Private key: x.key (PEM encoding)"
                              << "";
    QTest::newRow("crt") << "x.crt"
                         << "x.pem" << true << "Certificate: x.crt (DER encoding)"
                         << "Private key: x.pem (PEM encoding)"
                         << "";
    QTest::newRow("upper-case PEM") << "x.PEM"
                                    << "x.key" << false << badCert << "Private key: x.key (PEM encoding)"
                                    << bad;
    QTest::newRow("no suffix") << "cert"
                               << "x.key" << false << badCert << "Private key: x.key (PEM encoding)" << bad;
    QTest::newRow("key der") << "x.pem"
                             << "x.der" << false << "Certificate: x.pem (PEM encoding)" << badKey << bad;
    QTest::newRow("same file") << "x.pem"
                               << "x.pem" << false << "Certificate: x.pem (PEM encoding)"
                               << "Private key: x.pem (PEM encoding)"
                               << "The requested files has the same name.";
}

void TestCertificateDialog::suffixChecks()
{
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(bool, accepted);
    QFETCH(QString, certText);
    QFETCH(QString, keyText);
    QFETCH(QString, status);
    CertificateDialog dialog(true, m_opensslDir, path(cert), path(key), "", "", nullptr);
    auto* ok = child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok);
    QCOMPARE(ok->isEnabled(), accepted);
    QCOMPARE(child<QLabel>(dialog, "certLabel")->text(), certText);
    QCOMPARE(child<QLabel>(dialog, "keyLabel")->text(), keyText);
    auto* statusLabel = child<QLabel>(dialog, "statusLabel");
    QCOMPARE(statusLabel->text(), status);
    QCOMPARE(statusLabel->styleSheet(), QString(accepted ? "" : "color: red;"));
    if (!accepted) {
        // Nothing in the dialog enables OK again.
        dialog.validate();
        QVERIFY(!ok->isEnabled());
    }
}

void TestCertificateDialog::validation()
{
    auto dialog = makeDialog(true, path("cert.pem"), path("key.pem"), "cfg", "");
    auto* name = child<QLineEdit>(*dialog, "nameLineEdit");
    auto* org = child<QLineEdit>(*dialog, "organizationLineEdit");
    auto* unit = child<QLineEdit>(*dialog, "organizationUnitLineEdit");
    auto* locality = child<QLineEdit>(*dialog, "localityLineEdit");
    auto* state = child<QLineEdit>(*dialog, "stateLineEdit");
    auto* country = child<QLineEdit>(*dialog, "countryLineEdit");
    auto* pass = child<QLineEdit>(*dialog, "passwordLineEdit");
    auto* repeat = child<QLineEdit>(*dialog, "passwordRepeatLineEdit");

    name->clear();
    org->setText("A/B");
    unit->setText("x\\y");
    locality->setText("  "); // blanks are accepted as they are
    state->setText("say \"hi\"");
    country->setText("D");
    QTest::keyClicks(pass, "x"); // differs from the configured password: yellow until validation
    QCOMPARE(pass->styleSheet(), CertificateDialog::s_warningStyle);

    child<QDialogButtonBox>(*dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    QVERIFY(m_openssl->calls().isEmpty());
    QCOMPARE(child<QLabel>(*dialog, "statusLabel")->text(), QString());

    const QString subjectError = "This field cannot contains slash, backslash or quotation.";
    QCOMPARE(name->toolTip(), QString("This field is required."));
    QCOMPARE(name->styleSheet(), CertificateDialog::s_invalidStyle);
    QCOMPARE(org->toolTip(), subjectError);
    QCOMPARE(unit->toolTip(), subjectError);
    QCOMPARE(state->toolTip(), subjectError);
    QCOMPARE(locality->styleSheet(), QString());
    QCOMPARE(country->styleSheet(), QString());
    QCOMPARE(repeat->toolTip(), QString("The passwords have to match."));
    QCOMPARE(repeat->styleSheet(), CertificateDialog::s_invalidStyle);
    // The password warning went with the other marks.
    QCOMPARE(pass->styleSheet(), QString());

    // Empty passwords are required when the key is protected; marks of the last round are gone.
    name->setText("n");
    org->setText("o");
    unit->clear();
    state->setText("s");
    pass->clear();
    repeat->clear();
    QVERIFY(!dialog->validate());
    QCOMPARE(org->styleSheet(), QString());
    QCOMPARE(pass->toolTip(), QString("This field is required."));
    QCOMPARE(repeat->toolTip(), QString("This field is required."));
    child<QCheckBox>(*dialog, "passwordCheckBox")->setChecked(false);
    QVERIFY(dialog->validate());
}

void TestCertificateDialog::generation_data()
{
    QTest::addColumn<bool>("opcUa");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("sizeIndex");
    QTest::addColumn<int>("digestIndex");
    QTest::addColumn<int>("daysIndex");
    QTest::addColumn<QString>("domains");
    QTest::addColumn<QString>("ips");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<bool>("oldKey");

    QTest::newRow("OPC UA PEM, defaults") << true << "pki/own/cert.pem"
                                          << "pki/own/private/key.pem"
                                          << "" << 1 << 0 << 7 << "localhost"
                                          << ""
                                          << "Unit" << false;
    QTest::newRow("OPC UA DER, pass phrase, two domains")
        << true << "c/x.der"
        << "k/x.key"
        << "pa ss" << 2 << 1 << 9 << "one.example\n\n two.example\n"
        << "127.0.0.1"
        << "" << false;
    QTest::newRow("core, 1024 bits, one day") << false << "moxcore/moxcore.cer"
                                              << "moxcore/moxcore.key"
                                              << "" << 0 << 0 << 0 << ""
                                              << ""
                                              << "Core" << false;
    QTest::newRow("OPC UA, .crt, URI only, readable old key") << true << "own/cert.crt"
                                                              << "own/key.pem"
                                                              << "" << 1 << 0 << 3 << ""
                                                              << ""
                                                              << "" << true;
}

void TestCertificateDialog::generation()
{
    QFETCH(bool, opcUa);
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, password);
    QFETCH(int, sizeIndex);
    QFETCH(int, digestIndex);
    QFETCH(int, daysIndex);
    QFETCH(QString, domains);
    QFETCH(QString, ips);
    QFETCH(QString, unit);
    QFETCH(bool, oldKey);
    const QString certPath = path(cert);
    const QString keyPath = path(key);
    if (oldKey) {
        // openssl keeps the mode of a file it overwrites.
        QVERIFY(QDir().mkpath(QFileInfo(keyPath).absolutePath()));
        QFile old(keyPath);
        QVERIFY(old.open(QIODevice::WriteOnly));
        QVERIFY(
            old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    const bool pem = cert.endsWith(".pem");
    const QStringList keySizes{"1024", "2048", "3072", "4096"};
    const QStringList days{"1", "7", "30", "365", "730", "1095", "1460", "1825", "3650", "7300"};

    const QByteArray extTemplate = readAll(m_opensslDir + "/qvd_openssl_v3.ext");

    auto dialog = makeDialog(opcUa, certPath, keyPath, "", "urn:MOX:UA");
    child<QLineEdit>(*dialog, "organizationUnitLineEdit")->setText(unit);
    child<QComboBox>(*dialog, "rsaKeyStrengthComboBox")->setCurrentIndex(sizeIndex);
    child<QComboBox>(*dialog, "signatureAlgorithmComboBox")->setCurrentIndex(digestIndex);
    child<QComboBox>(*dialog, "certificateValidityComboBox")->setCurrentIndex(daysIndex);
    child<QTextEdit>(*dialog, "domainNamesTextEdit")->setPlainText(domains);
    child<QTextEdit>(*dialog, "ipAddressesTextEdit")->setPlainText(ips);
    if (!password.isEmpty()) {
        child<QCheckBox>(*dialog, "passwordCheckBox")->setChecked(true);
        child<QLineEdit>(*dialog, "passwordLineEdit")->setText(password);
        child<QLineEdit>(*dialog, "passwordRepeatLineEdit")->setText(password);
    }
    const QString name = child<QLineEdit>(*dialog, "nameLineEdit")->text();

    child<QDialogButtonBox>(*dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(child<QLabel>(*dialog, "statusLabel")->text(), QString("Generating the certificate..."));
    QCOMPARE(dialog->result(), int(QDialog::Accepted));

    // The exact command lines; a pass phrase only ever travels in the environment.
    const QString certDir = QFileInfo(certPath).absolutePath();
    const QString csr = certDir + "/temp.csr";
    const QString ext = certDir + "/openssl_v3.ext";
    const QString source = "env:" + QString(OpenSslTool::passphraseVariable);
    const QString subj = "/C=DE/ST=Bavaria/L=Munich/O=Mox/OU=" + unit + "/CN=" + name;
    QStringList genrsa{"genrsa"};
    QStringList passin;
    if (!password.isEmpty()) {
        genrsa << "-des3"
               << "-passout" << source;
        passin << "-passin" << source;
    }
    genrsa << "-out" << keyPath << keySizes[sizeIndex];
    const QList<QStringList> expected{
        genrsa,
        QStringList{"req", "-new", "-out", csr, "-key", keyPath, "-subj", subj, "-config",
                    m_opensslDir + "/qvd_openssl.cnf"} +
            passin,
        QStringList{"x509", "-req", "-in", csr, "-signkey", keyPath, "-out", certPath, "-extfile", ext} +
            passin +
            QStringList{digestIndex == 0 ? "-sha256" : "-sha512", "-days", days[daysIndex], "-outform",
                        pem ? "PEM" : "DER"}};
    const QList<OpenSslRecorder::Call> calls = m_openssl->calls();
    QCOMPARE(calls.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(calls[i].arguments, expected[i]);
        QCOMPARE(calls[i].passphraseSet, !password.isEmpty());
        QCOMPARE(calls[i].passphrase, password);
    }

    // The alternative names appended to the template, exactly; nothing appended without any.
    QStringList san;
    if (opcUa) {
        san << "URI:urn:MOX:UA";
        for (const QString& d : domains.split('\n', Qt::SkipEmptyParts))
            san << "DNS:" + d;
        for (const QString& ip : ips.split('\n', Qt::SkipEmptyParts))
            san << "IP:" + ip;
    }
    QCOMPARE(readAll(m_openssl->seenExtensionFile()),
             extTemplate + (san.isEmpty() ? QByteArray() : "\nsubjectAltName=" + san.join(',').toUtf8()));

    // Temporary files gone, outputs there, the key private and readable with the pass phrase only.
    QVERIFY(!QFile::exists(csr));
    QVERIFY(!QFile::exists(ext));
    QCOMPARE(modeOf(keyPath), int(QFile::ReadOwner | QFile::WriteOwner));
    QCOMPARE(readAll(m_opensslDir + "/qvd_openssl_v3.ext"), extTemplate);
    QCOMPARE(readAll(keyPath).startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"), !password.isEmpty());
    const QString keyModulus =
        run({"rsa", "-in", keyPath, "-noout", "-modulus", "-passin", "pass:" + password});
    QVERIFY2(keyModulus.startsWith("Modulus="), qPrintable(keyModulus));

    const QString text = run({"x509", "-in", certPath, "-inform", pem ? "PEM" : "DER", "-noout", "-text"});
    QCOMPARE(run({"x509", "-in", certPath, "-inform", pem ? "PEM" : "DER", "-noout", "-modulus"}),
             keyModulus);
    QVERIFY2(text.contains(QString("Public-Key: (%1 bit)").arg(keySizes[sizeIndex])), qPrintable(text));
    QVERIFY(text.contains(digestIndex == 0 ? "Signature Algorithm: sha256WithRSAEncryption"
                                           : "Signature Algorithm: sha512WithRSAEncryption"));
    QRegularExpression dates("Not Before: (.*) GMT\\s*\\n\\s*Not After : (.*) GMT");
    const QRegularExpressionMatch match = dates.match(text);
    QVERIFY(match.hasMatch());
    const QString format = "MMM d HH:mm:ss yyyy";
    const QDateTime from = QLocale::c().toDateTime(match.captured(1).simplified(), format);
    const QDateTime to = QLocale::c().toDateTime(match.captured(2).simplified(), format);
    QCOMPARE(from.daysTo(to), days[daysIndex].toLongLong());
    QVERIFY(text.contains("Subject: C = DE, ST = Bavaria, L = Munich, O = Mox, " +
                          (unit.isEmpty() ? QString() : "OU = " + unit + ", ") + "CN = " + name));
    QVERIFY(text.contains("CA:FALSE"));
    QVERIFY(text.contains("TLS Web Server Authentication, TLS Web Client Authentication"));
    // Self-signed: the authority key identifier is the key's own, not the issuer's name and serial.
    const QRegularExpression keyIds("Subject Key Identifier: *\\n\\s*([0-9A-F:]+)\\s*\\n.*"
                                    "Authority Key Identifier: *\\n\\s*([0-9A-F:]+)\\s*\\n",
                                    QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch ids = keyIds.match(text);
    QVERIFY2(ids.hasMatch(), qPrintable(text));
    QCOMPARE(ids.captured(2), ids.captured(1));
    QCOMPARE(text.contains("X509v3 Subject Alternative Name"), !san.isEmpty());
}

void TestCertificateDialog::failures_data()
{
    QTest::addColumn<bool>("opcUa");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("earlier");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("calls");
    QTest::addColumn<bool>("keyLeft");
    QTest::addColumn<bool>("certLeft");

    const QString keyFailed = "Cannot generate the private key.";
    const QString csrFailed = "Cannot generate the CSR (certificate signing request).";
    const QString certFailed = "Cannot generate the certificate.";
    const QString copyFailed = "Cannot copy the v3 extension file to the certificate folder.";
    // "earlier" names the files that already lie at the output paths; which survive depends on the step.
    QTest::newRow("missing CNF") << true << "no-cnf"
                                 << "key cert"
                                 << "Missing the CNF file: %1/qvd_openssl.cnf" << 0 << true << true;
    QTest::newRow("missing EXT") << true << "no-ext"
                                 << "key cert"
                                 << "Missing the EXT file: %1/qvd_openssl_v3.ext" << 0 << true << true;
    QTest::newRow("missing EXT, core") << false << "no-ext"
                                       << "key cert" << copyFailed << 0 << true << true;
    QTest::newRow("stale openssl_v3.ext") << true << "stale"
                                          << "key cert" << copyFailed << 0 << true << true;
    QTest::newRow("openssl not on PATH") << true << "no-openssl"
                                         << "key cert" << keyFailed << 0 << false << true;
    QTest::newRow("key step fails") << true << "fail genrsa"
                                    << "key cert" << keyFailed << 1 << false << true;
    QTest::newRow("key step writes nothing") << true << "nooutput genrsa"
                                             << "cert" << keyFailed << 1 << false << true;
    QTest::newRow("request step fails") << true << "fail req"
                                        << "cert" << csrFailed << 2 << false << true;
    QTest::newRow("request step writes nothing") << true << "nooutput req"
                                                 << "cert" << csrFailed << 2 << false << true;
    QTest::newRow("signing step fails") << true << "fail x509"
                                        << "cert" << certFailed << 3 << false << false;
    QTest::newRow("signing step writes nothing") << false << "nooutput x509"
                                                 << "" << certFailed << 3 << false << false;
}

void TestCertificateDialog::failures()
{
    QFETCH(bool, opcUa);
    QFETCH(QString, setup);
    QFETCH(QString, earlier);
    QFETCH(QString, message);
    QFETCH(int, calls);
    QFETCH(bool, keyLeft);
    QFETCH(bool, certLeft);
    const QString certPath = path("own/cert.pem");
    const QString keyPath = path("own/key.pem");
    QVERIFY(QDir().mkpath(path("own")));
    for (const QString& which : earlier.split(' ', Qt::SkipEmptyParts)) {
        QFile file(which == "key" ? keyPath : certPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier");
    }

    const QString stale = path("own/openssl_v3.ext");
    if (setup == "no-cnf")
        QVERIFY(QFile::remove(m_opensslDir + "/qvd_openssl.cnf"));
    if (setup == "no-ext")
        QVERIFY(QFile::remove(m_opensslDir + "/qvd_openssl_v3.ext"));
    if (setup == "stale")
        QVERIFY(QFile::copy(m_opensslDir + "/qvd_openssl_v3.ext", stale));
    if (setup == "no-openssl")
        qputenv("PATH", path("empty").toUtf8());
    const QStringList step = setup.split(' ');
    if (step.size() == 2) {
        // A failing step leaves a partial output behind first, like a tool that dies half-way.
        qputenv(step[0] == "fail" ? "MOX_FAKE_FAIL" : "MOX_FAKE_NOOUTPUT", step[1].toUtf8());
        qputenv("MOX_FAKE_PARTIAL", "1");
    }

    auto dialog = makeDialog(opcUa, certPath, keyPath);
    child<QDialogButtonBox>(*dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();

    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    auto* status = child<QLabel>(*dialog, "statusLabel");
    if (message.contains("%1"))
        message = message.arg(QFileInfo(m_opensslDir).absoluteFilePath());
    QCOMPARE(status->text(), message);
    QCOMPARE(status->styleSheet(), QString("color: red;"));
    QCOMPARE(m_openssl->calls().size(), calls);
    QCOMPARE(QFile::exists(keyPath), keyLeft);
    QCOMPARE(QFile::exists(certPath), certLeft);
    if (certLeft)
        QCOMPARE(readAll(certPath), QByteArray("earlier"));
    QVERIFY(!QFile::exists(path("own/temp.csr")));
    // A stale copy is not ours to remove; our own copy never outlives the run.
    QCOMPARE(QFile::exists(stale), setup == "stale");
    QCOMPARE(readAll(m_opensslDir + "/qvd_openssl.cnf").isEmpty(), setup == "no-cnf");
}

void TestCertificateDialog::timedOutStepIsKilledAndFails()
{
    // The signing step writes the certificate and then never ends: it must be killed after the step's
    // time limit and count as failed, although its output exists.
    qputenv("MOX_FAKE_HANG", "x509");
    qputenv("MOX_FAKE_PARTIAL", "1");
    const QString certPath = path("own/cert.pem");
    const QString keyPath = path("own/key.pem");
    auto dialog = makeDialog(true, certPath, keyPath);
    child<QDialogButtonBox>(*dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();

    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    QCOMPARE(child<QLabel>(*dialog, "statusLabel")->text(), QString("Cannot generate the certificate."));
    QCOMPARE(m_openssl->calls().size(), 3);
    const QString pid = m_openssl->lastPid();
    QVERIFY(!pid.isEmpty());
    QVERIFY2(!QFileInfo::exists("/proc/" + pid), "the hanging step is still running");
    for (const QString& file : {certPath, keyPath, path("own/temp.csr"), path("own/openssl_v3.ext")})
        QVERIFY2(!QFile::exists(file), qPrintable(file));
}

void TestCertificateDialog::readOnlyTemplateWithoutPrivileges()
{
    if (geteuid() == 0) {
        // root writes into read-only files anyway: run this case again as nobody.
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        QVERIFY2(!setpriv.isEmpty(), "setpriv (util-linux) is needed to drop privileges");
        const QStringList nobody{"--reuid=65534", "--regid=65534", "--clear-groups"};
        const QString self = QCoreApplication::applicationFilePath();
        if (QProcess::execute(setpriv, nobody + QStringList{"test", "-x", self, "-a", "-r",
                                                            sourceTemplate("qvd_openssl_v3.ext")}) != 0)
            QSKIP("the build or source folder cannot be reached by an unprivileged user");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(setpriv, nobody + QStringList{self, QTest::currentTestFunction()});
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitCode(), 0);
        return;
    }

    // A template installed read-only still gives an amendable copy, so the alternative names get in.
    const QString ext = m_opensslDir + "/qvd_openssl_v3.ext";
    QVERIFY(QFile::setPermissions(ext, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    auto dialog = makeDialog(true, path("own/cert.pem"), path("own/key.pem"), "", "");
    child<QDialogButtonBox>(*dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(child<QLabel>(*dialog, "statusLabel")->text(), QString("Generating the certificate..."));
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QVERIFY(readAll(m_openssl->seenExtensionFile()).contains("\nsubjectAltName=URI:urn:MOX:UA,DNS:"));
    QVERIFY(!QFile::exists(path("own/openssl_v3.ext")));
}

QTEST_MAIN(TestCertificateDialog)
#include "tst_certificatedialog.moc"
