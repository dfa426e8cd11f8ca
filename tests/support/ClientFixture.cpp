#include "ClientFixture.h"

#include "app/AppPaths.h"
#include "app/SystemHelpers.h"

#include <QFile>
#include <QTest>

ClientFixture::ClientFixture(const QString& address) : m_server(std::make_unique<TestServer>(address))
{
    const QString ini = m_dir.filePath(QStringLiteral("tamarel.ini"));
    QFile file(ini);
    if (file.open(QIODevice::WriteOnly))
        file.write("[Conexion]\nServidor=" + address.toUtf8() + "\n");
    file.close();
    AppPaths::setSettingsFileForTesting(ini);
    AppPaths::setDocumentsFolderForTesting(documentsFolder());
    MessageBoxes::setHookForTesting([this](const MessageBoxes::Shown& s) { m_boxes << s; });
    SystemHelpers::setOpenHookForTesting([this](const QString& f) { m_opened << f; });
    m_module = std::make_unique<TClientModule1>();
    ClientModule1 = m_module.get();
}

ClientFixture::~ClientFixture()
{
    m_module.reset();
    ClientModule1 = nullptr;
    m_server.reset();
    MessageBoxes::setHookForTesting(nullptr);
    SystemHelpers::setOpenHookForTesting(nullptr);
    AppPaths::setSettingsFileForTesting(QString());
    AppPaths::setDocumentsFolderForTesting(QString());
}

void ClientFixture::signIn(const QString& code, const QString& password)
{
    remote::ServerMethod& v = m_module->SqlServerMethodValidarBuzon;
    v.param(QStringLiteral("Clave")).setValue(password);
    v.param(QStringLiteral("Buzon")).setValue(code);
    m_module->SQLConnection1.params().setValue(QStringLiteral("Port"), PuertoDeBuzon(code));
    v.execute();
    QVERIFY(!v.param(QStringLiteral("NombrePersona")).asString().isEmpty());
}

int ClientFixture::journalCount(int reason, int message)
{
    msgserver::JournalFilter filter;
    filter.reason = reason;
    if (message >= 0)
        filter.message = message;
    return int(m_server->journal(filter).size());
}
