#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// A real mail relay on a loopback address of the test's own: Debian's
// aiosmtpd (smtp_sink.py beside this file), which keeps every mail it
// accepts, as Python's e-mail parser reads it, for the test to look at.
class SmtpSink {
public:
    struct Options {
        enum class Tls { StartTls, Implicit, None };
        Tls tls = Tls::StartTls;
        QString user; // with a password, a sign-in is required
        QString password;
        QStringList refuse;     // recipients refused with 550
        QStringList defer;      // recipients refused with 450
        int delayMs = 0;        // after each mail's data, before accepting it
        int maxConnections = 0; // beyond this many at once, refused with 421; 0 for no limit
        bool light = false;     // keeps only each mail's recipients and time of arrival ("at", seconds)
    };

    SmtpSink(const QString& address, quint16 port, const Options& options);
    ~SmtpSink();

    // Starts the relay and waits until it listens; `stop` kills it, as a
    // relay that goes down.
    void start();
    void stop();

    // smtp://ADDRESS:PORT, or smtps:// for implicit TLS.
    QString url() const;
    // The certificate the relay shows, for --smtp-ca.
    QString certificatePath() const;
    // The mails accepted so far, oldest first.
    QList<QJsonObject> mails() const;
    int count() const { return int(mails().size()); }

private:
    QString m_address;
    quint16 m_port;
    Options m_options;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
};
