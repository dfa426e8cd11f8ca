#pragma once

#include "TestServer.h"

#include "app/MessageBoxes.h"
#include "server/ClientModuleUnit1.h"

#include <QTemporaryDir>
#include <memory>

// A signed-in client against a real server: the data module after an
// accepted login, with the settings file, the documents folder and the
// message boxes of the test's own.
class ClientFixture {
public:
    explicit ClientFixture(const QString& address);
    ~ClientFixture();

    TestServer& server() { return *m_server; }
    TClientModule1& module() { return *m_module; }
    QString documentsFolder() const { return m_dir.filePath(QStringLiteral("Documentos")) + u'/'; }
    QList<MessageBoxes::Shown>& boxes() { return m_boxes; }
    QStringList& opened() { return m_opened; }

    // The login window's steps for an accepted login.
    void signIn(const QString& code, const QString& password);
    int journalCount(int reason, int message = -1);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<TClientModule1> m_module;
    QList<MessageBoxes::Shown> m_boxes;
    QStringList m_opened;
};
