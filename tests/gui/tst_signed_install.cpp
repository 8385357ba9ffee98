// The window's install of a CA-signed certificate: the dialog lists each check as passed or failed before
// anything is written, and offers Install only when all passed. openssl plays the CA.
#include "certificateDetailsDialog.h"
#include "mainWindow.h"
#include "moxsecFixture.h"
#include "testEnumerator.h"

#include <QtWidgets>

class TestSignedInstall : public MoxsecFixture
{
    Q_OBJECT

private:
    // Fills the install dialog, runs its checks and installs when offered: each check's first line.
    static QStringList check(QDialog* dialog, const QString& cert, const QString& chain, bool* offered)
    {
        dialog->findChild<QLineEdit*>("certificateLineEdit")->setText(cert);
        dialog->findChild<QLineEdit*>("chainLineEdit")->setText(chain);
        QTest::mouseClick(dialog->findChild<QPushButton*>("checkPushButton"), Qt::LeftButton);
        auto* list = dialog->findChild<QListWidget*>("checksListWidget");
        QStringList shown;
        for (int i = 0; i < list->count(); ++i)
            shown << list->item(i)->text().section('\n', 0, 0);
        auto* install = dialog->findChild<QPushButton*>("installPushButton");
        *offered = install->isEnabled();
        *offered ? QTest::mouseClick(install, Qt::LeftButton) : dialog->reject();
        return shown;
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

private slots:
    void checkList_data()
    {
        QTest::addColumn<QByteArray>("extensions");
        QTest::addColumn<bool>("chain");
        QTest::addColumn<QStringList>("listed");
        const QString usages = "It carries the usages of an application instance certificate",
                      chain = "It verifies up to a CA certificate given";
        const QStringList passed{"Passed: It belongs to the installed or the pending key",
                                 "Passed: Its URI is APPLICATION_URI", "Passed: It is valid now"};
        QTest::newRow("usages and chain missing")
            << QByteArray("keyUsage=digitalSignature\n") << false
            << passed + QStringList{"Failed: " + usages, "Failed: " + chain};
        QTest::newRow("all passed") << QByteArray() << true
                                    << passed +
                                           QStringList{
                                               "Passed: " + usages, "Passed: " + chain,
                                               "Passed: Its CA certificates can go into the issuers folder"};
    }

    void checkList()
    {
        QFETCH(QByteArray, extensions);
        QFETCH(bool, chain);
        QFETCH(QStringList, listed);
        QCOMPARE(generate("opcua", {"--uri-end", "TestServer"}).exitCode, 0);
        QCOMPARE(moxsec({"folders", "create"}).exitCode, 0);
        QVERIFY(makeCa());
        QCOMPARE(moxsec({"cert", "csr", "opcua", "--out", ca("req.pem")}).exitCode, 0);
        QVERIFY(sign(ca("req.pem"), ca("leaf.pem"), extensions));
        const QMap<QString, QByteArray> before = files();

        MainWindow window(nullptr, new TestEnumerator(m_dir->path()));
        auto* open = window.findChild<QPushButton*>("installSignedPushButton_opcUa");
        QVERIFY(open && !open->isHidden());
        QStringList shown;
        bool installOffered = true;
        whenShown<QDialog>([&](QDialog* dialog) {
            shown = check(dialog, ca("leaf.pem"), chain ? ca("ca.pem") : QString(), &installOffered);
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
    void corePairWithNewKey()
    {
        QCOMPARE(generate("core").exitCode, 0);
        QCOMPARE(moxsec({"folders", "create"}).exitCode, 0);
        QVERIFY(QDir().mkpath(ca("")));
        const QString key = path("moxcore/moxcore.key"), cert = path("moxcore/moxcore.cer");
        const QByteArray oldKey = readAll(key);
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
        QVERIFY(makeCa() && sign(ca("req.pem"), ca("leaf.pem")) &&
                openssl({"x509", "-in", ca("leaf.pem"), "-outform", "DER", "-out", ca("leaf.der")}));

        QStringList checks;
        bool offered = false;
        whenShown<QDialog>(
            [&](QDialog* dialog) { checks = check(dialog, ca("leaf.pem"), ca("ca.pem"), &offered); });
        auto* install = window.findChild<QPushButton*>("installSignedPushButton_moxCore");
        QVERIFY(install && !install->isHidden());
        QTest::mouseClick(install, Qt::LeftButton);
        QVERIFY2(offered && !checks.isEmpty() && checks.filter(QRegularExpression("^Failed")).isEmpty(),
                 qPrintable(checks.join('\n')));
        QCOMPARE(readAll(key), pending);
        QCOMPARE(readAll(cert), readAll(ca("leaf.der")));
        QVERIFY(!QFile::exists(key + ".pending"));
    }
};

QTEST_MAIN(TestSignedInstall)
#include "tst_signed_install.moc"
