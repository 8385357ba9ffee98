// The window's install of a CA-signed certificate: the dialog lists each check as passed or failed before
// anything is written, and offers Install only when all passed. openssl plays the CA.
#include "certificateDetailsDialog.h"
#include "mainWindow.h"
#include "moxsecFixture.h"
#include "testEnumerator.h"

#include <QtTest>
#include <QtWidgets>

class TestSignedInstall : public MoxsecFixture
{
    Q_OBJECT

private slots:
    void checkList_data();
    void checkList();
    void corePairWithNewKey();

private:
    QString ca(const QString& name) const { return m_dir->path() + "/ca/" + name; }
    static bool openssl(const QStringList& arguments) { return QProcess::execute("openssl", arguments) == 0; }
    // A CA signs ca("req.pem") into ca("leaf.pem") with extensions, its certificate in ca("ca.pem").
    bool sign(const QByteArray& extensions) const
    {
        return QDir().mkpath(ca("")) && write(ca("ext"), extensions) &&
               openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca("ca.key"), "-out",
                        ca("ca.pem"), "-subj", "/CN=Test CA", "-days", "10", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"}) &&
               openssl({"x509", "-req", "-in", ca("req.pem"), "-CA", ca("ca.pem"), "-CAkey", ca("ca.key"),
                        "-CAcreateserial", "-days", "30", "-copy_extensions", "copy", "-extfile", ca("ext"),
                        "-out", ca("leaf.pem")});
    }
    // Runs act on the next modal dialog of type T once it shows.
    template <typename T> static void whenShown(std::function<void(T*)> act)
    {
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, act] {
            if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
                timer->deleteLater();
                timer->stop();
                act(dialog);
            }
        });
        timer->start(10);
    }
};

static const QByteArray s_usages("keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment\n"
                                 "extendedKeyUsage=serverAuth,clientAuth\n");

void TestSignedInstall::checkList_data()
{
    QTest::addColumn<QByteArray>("extensions");
    QTest::addColumn<bool>("chain");
    QTest::addColumn<QStringList>("listed");
    const QString key = "Passed: It belongs to the installed or the pending key",
                  uri = "Passed: Its URI is APPLICATION_URI", now = "Passed: It is valid now";
    QTest::newRow("usages and chain missing")
        << QByteArray("keyUsage=digitalSignature\n") << false
        << QStringList{key, uri, now, "Failed: It carries the usages of an application instance certificate",
                       "Failed: It verifies up to a CA certificate given"};
    QTest::newRow("all passed") << s_usages << true
                                << QStringList{key,
                                               uri,
                                               now,
                                               "Passed: It carries the usages of an application instance "
                                               "certificate",
                                               "Passed: It verifies up to a CA certificate given",
                                               "Passed: Its CA certificates can go into the issuers folder"};
}

void TestSignedInstall::checkList()
{
    QFETCH(QByteArray, extensions);
    QFETCH(bool, chain);
    QFETCH(QStringList, listed);
    QCOMPARE(moxsec({"cert", "generate", "opcua", "--country", "DE", "--state", "BY", "--locality", "Town",
                     "--organization", "Org", "--uri-end", "TestServer", "--yes"})
                 .exitCode,
             0);
    QCOMPARE(moxsec({"folders", "create"}).exitCode, 0);
    QVERIFY(QDir().mkpath(ca("")));
    QCOMPARE(moxsec({"cert", "csr", "opcua", "--out", ca("req.pem")}).exitCode, 0);
    QVERIFY(sign(extensions));
    const QMap<QString, QByteArray> before = files();

    MainWindow window(nullptr, new TestEnumerator(m_dir->path()));
    auto* open = window.findChild<QPushButton*>("installSignedPushButton_opcUa");
    QVERIFY(open && !open->isHidden());
    QStringList shown;
    bool installOffered = true;
    QTimer::singleShot(0, [&] {
        auto* dialog = QApplication::activeModalWidget();
        QVERIFY(dialog);
        dialog->findChild<QLineEdit*>("certificateLineEdit")->setText(ca("leaf.pem"));
        dialog->findChild<QLineEdit*>("chainLineEdit")->setText(chain ? ca("ca.pem") : QString());
        QTest::mouseClick(dialog->findChild<QPushButton*>("checkPushButton"), Qt::LeftButton);
        auto* list = dialog->findChild<QListWidget*>("checksListWidget");
        for (int i = 0; i < list->count(); ++i)
            shown << list->item(i)->text().section('\n', 0, 0);
        auto* install = dialog->findChild<QPushButton*>("installPushButton");
        installOffered = install->isEnabled();
        if (installOffered)
            QTest::mouseClick(install, Qt::LeftButton);
        else
            qobject_cast<QDialog*>(dialog)->reject();
    });
    QTest::mouseClick(open, Qt::LeftButton);
    QCOMPARE(shown, listed);
    QCOMPARE(installOffered, chain);
    if (chain) {
        QCOMPARE(readAll(path("OpcUa/pki/own/cert.pem")), readAll(ca("leaf.pem")));
        // The details show the chain up to the CA now in the issuers folder.
        CertificateDetailsDialog details(path("OpcUa/pki/own/cert.pem"), nullptr,
                                         {path("OpcUa/pki/issuers")});
        QVERIFY2(details.value("Chain").endsWith("\n/CN=Test CA"), qPrintable(details.value("Chain")));
    } else
        QCOMPARE(files(), before);
}

// The runtime core's pair through the window alone: a request signed by a new key kept pending, then the
// certificate the CA signed installed with that key.
void TestSignedInstall::corePairWithNewKey()
{
    QCOMPARE(moxsec({"cert", "generate", "core", "--country", "DE", "--state", "BY", "--locality", "Town",
                     "--organization", "Org", "--yes"})
                 .exitCode,
             0);
    QCOMPARE(moxsec({"folders", "create"}).exitCode, 0);
    const QString key = path("moxcore/moxcore.key"), cert = path("moxcore/moxcore.cer");
    const QByteArray oldKey = readAll(key);
    QVERIFY(QDir().mkpath(ca("")));
    MainWindow window(nullptr, new TestEnumerator(m_dir->path()));
    auto* request = window.findChild<QPushButton*>("requestPushButton_moxCore");
    QVERIFY(request && !request->isHidden());
    whenShown<QMessageBox>([&](QMessageBox* ask) {
        ask->findChild<QCheckBox*>("newKeyCheckBox")->setChecked(true);
        whenShown<QFileDialog>([&](QFileDialog* save) {
            // selectFile() leaves the name alone while its line edit has the focus: type it instead.
            save->findChild<QLineEdit*>("fileNameEdit")->setText(ca("req.pem"));
            QMetaObject::invokeMethod(save, "accept");
        });
        QTest::mouseClick(ask->button(QMessageBox::Save), Qt::LeftButton);
    });
    QTest::mouseClick(request, Qt::LeftButton);
    const QByteArray pending = readAll(key + ".pending");
    QVERIFY(pending.startsWith("-----BEGIN PRIVATE KEY-----"));
    QCOMPARE(readAll(key), oldKey);
    QVERIFY(sign(s_usages) &&
            openssl({"x509", "-in", ca("leaf.pem"), "-outform", "DER", "-out", ca("leaf.der")}));

    QStringList failed{"not run"};
    whenShown<QDialog>([&](QDialog* dialog) {
        dialog->findChild<QLineEdit*>("certificateLineEdit")->setText(ca("leaf.pem"));
        dialog->findChild<QLineEdit*>("chainLineEdit")->setText(ca("ca.pem"));
        QTest::mouseClick(dialog->findChild<QPushButton*>("checkPushButton"), Qt::LeftButton);
        auto* list = dialog->findChild<QListWidget*>("checksListWidget");
        failed.clear();
        for (int i = 0; i < list->count(); ++i) {
            if (!list->item(i)->data(Qt::UserRole).toBool())
                failed << list->item(i)->text();
        }
        auto* install = dialog->findChild<QPushButton*>("installPushButton");
        install->isEnabled() ? QTest::mouseClick(install, Qt::LeftButton) : dialog->reject();
    });
    auto* install = window.findChild<QPushButton*>("installSignedPushButton_moxCore");
    QVERIFY(install && !install->isHidden());
    QTest::mouseClick(install, Qt::LeftButton);
    QCOMPARE(failed, QStringList());
    QCOMPARE(readAll(key), pending);
    QCOMPARE(readAll(cert), readAll(ca("leaf.der")));
    QVERIFY(!QFile::exists(key + ".pending"));
}

QTEST_MAIN(TestSignedInstall)
#include "tst_signed_install.moc"
