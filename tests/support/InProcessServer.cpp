#include "InProcessServer.h"

#include <QTest>

InProcessServer::InProcessServer(const QString& databasePath, const msgserver::ServeOptions& options)
{
    m_thread.start();
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    QString failure;
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            m_server = new msgserver::MessageServer(databasePath, options);
            try {
                m_server->start();
            } catch (const remote::Error& e) {
                failure = e.message();
            }
        },
        Qt::BlockingQueuedConnection);
    if (!failure.isEmpty())
        QFAIL(qPrintable(failure));
}

InProcessServer::~InProcessServer()
{
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            delete m_server;
            delete m_context;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}
