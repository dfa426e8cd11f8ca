#include "server/TestigoDiario.h"

#include "remote/TransparencyLog.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace tlog = remote::tlog;

namespace {

constexpr qint64 MaxFile = qint64(4) << 20;
constexpr int MaxConflictos = 20;

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QByteArray bytes(const QJsonValue& v)
{
    return QByteArray::fromHex(v.toString().toLatin1());
}

QJsonObject headJson(const QByteArray& key, const tlog::TreeHead& head)
{
    return QJsonObject{{QStringLiteral("clave"), hex(key)},
                       {QStringLiteral("tamano"), head.size},
                       {QStringLiteral("hora"), head.timeMs},
                       {QStringLiteral("raiz"), hex(head.root)},
                       {QStringLiteral("firma"), hex(head.signature)}};
}

tlog::TreeHead headOf(const QJsonObject& o)
{
    return {qint64(o.value(QStringLiteral("tamano")).toDouble()),
            qint64(o.value(QStringLiteral("hora")).toDouble()), bytes(o.value(QStringLiteral("raiz"))),
            bytes(o.value(QStringLiteral("firma")))};
}

// The file's object; nothing when it exists but cannot be read as one.
std::optional<QJsonObject> leer(const QString& fichero)
{
    QFile file(fichero);
    if (!file.exists())
        return QJsonObject();
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFile)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

bool escribir(const QString& fichero, const QJsonObject& todo)
{
    QSaveFile file(fichero);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(todo).toJson(QJsonDocument::Indented));
    return file.commit();
}

// Why the server's head is not one this client can accept, or nothing.
QString motivo(const QJsonObject& conocida, const remote::protocol::HeadAnswer& r)
{
    if (!tlog::headSignedBy(r.head, r.publicKey))
        return QStringLiteral("la firma de la cabeza no es válida");
    if (conocida.isEmpty())
        return QString();
    if (bytes(conocida.value(QStringLiteral("clave"))) != r.publicKey)
        return QStringLiteral("la cabeza está firmada con otra clave");
    const tlog::TreeHead antes = headOf(conocida);
    if (antes.size == r.head.size && antes.root == r.head.root)
        return QString(); // the same tree, signed again or not
    if (!tlog::verifyConsistency(antes.size, r.head.size, antes.root, r.head.root, r.proof))
        return QStringLiteral("la cabeza no prolonga la comprobada antes");
    return QString();
}

} // namespace

namespace TestigoDiario {

QString Aviso(const QString& fichero)
{
    return QStringLiteral("El registro de accesos del servidor no es el que este equipo comprobó la última "
                          "vez: su historia ha cambiado. Se han guardado ambas versiones, con sus firmas, "
                          "como prueba en %1")
        .arg(fichero);
}

qint64 TamanoConocido(const QString& fichero, const QString& servidor)
{
    const std::optional<QJsonObject> todo = leer(fichero);
    if (!todo)
        return 0;
    const QJsonObject conocida =
        todo->value(servidor).toObject().value(QStringLiteral("comprobada")).toObject();
    return qMax<qint64>(0, qint64(conocida.value(QStringLiteral("tamano")).toDouble()));
}

Comprobacion Comprobar(const QString& fichero, const QString& servidor,
                       const remote::protocol::HeadAnswer& respuesta)
{
    std::optional<QJsonObject> todo = leer(fichero);
    if (!respuesta.present || !todo) {
        if (!todo)
            qWarning("The journal witness's file %s cannot be read; nothing is checked", qPrintable(fichero));
        return {};
    }
    QJsonObject suyo = todo->value(servidor).toObject();
    const QJsonObject conocida = suyo.value(QStringLiteral("comprobada")).toObject();
    const QString porque = motivo(conocida, respuesta);
    Comprobacion hecha;
    const QString ahora = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    if (porque.isEmpty()) {
        hecha.resultado = conocida.isEmpty() ? Resultado::Primera : Resultado::Coincide;
        QJsonObject nueva = headJson(respuesta.publicKey, respuesta.head);
        nueva.insert(QStringLiteral("comprobada_el"), ahora);
        suyo.insert(QStringLiteral("comprobada"), nueva);
    } else {
        hecha.resultado = Resultado::Discrepa;
        hecha.avisar = !suyo.value(QStringLiteral("avisado")).toBool();
        QJsonArray prueba;
        for (const QByteArray& h : respuesta.proof)
            prueba.append(hex(h));
        QJsonObject mostrada = headJson(respuesta.publicKey, respuesta.head);
        mostrada.insert(QStringLiteral("prueba"), prueba);
        QJsonArray conflictos = suyo.value(QStringLiteral("discrepancias")).toArray();
        if (conflictos.size() < MaxConflictos) {
            conflictos.append(QJsonObject{{QStringLiteral("cuando"), ahora},
                                          {QStringLiteral("motivo"), porque},
                                          {QStringLiteral("comprobada"), conocida},
                                          {QStringLiteral("mostrada"), mostrada}});
        }
        suyo.insert(QStringLiteral("discrepancias"), conflictos);
        suyo.insert(QStringLiteral("avisado"), true);
    }
    todo->insert(servidor, suyo);
    if (!escribir(fichero, *todo)) {
        qWarning("Cannot keep the journal's head in %s", qPrintable(fichero));
        hecha.avisar = hecha.avisar && hecha.resultado == Resultado::Discrepa;
    }
    return hecha;
}

} // namespace TestigoDiario
