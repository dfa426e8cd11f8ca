#include "server/TestigoDiario.h"

#include "wire/TransparencyLog.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStringList>

namespace tlog = remote::tlog;

namespace {

constexpr qint64 MaxFile = qint64(4) << 20;
// The newest receipts are at the end of their file: this much of it is read.
constexpr qint64 ReceiptsTail = qint64(1) << 20;
// Events kept per server; a new one beyond them takes the place of an old
// one.
constexpr int MaxSucesos = 50;

// The kinds of event.
const QString Historia = QStringLiteral("historia"); // the head does not extend the one kept
const QString Clave = QStringLiteral("clave");       // signed with another key
const QString Firma = QStringLiteral("firma");       // its signature fails
const QString Falta = QStringLiteral("falta");       // no head shown by a server that had shown one
const QString ReciboRoto = QStringLiteral("recibo"); // a receipt the log no longer holds

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QByteArray bytes(const QJsonValue& v)
{
    return QByteArray::fromHex(v.toString().toLatin1());
}

// Sizes and times are whole numbers that may exceed a double's 53 bits: read
// as integers, never through a double.
qint64 integer(const QJsonValue& v)
{
    return v.isDouble() ? v.toInteger() : 0;
}

QJsonObject headJson(const QByteArray& key, const tlog::TreeHead& head)
{
    QJsonObject o{{QStringLiteral("tamano"), head.size},
                  {QStringLiteral("hora"), head.timeMs},
                  {QStringLiteral("raiz"), hex(head.root)},
                  {QStringLiteral("firma"), hex(head.signature)}};
    if (!key.isEmpty())
        o.insert(QStringLiteral("clave"), hex(key));
    return o;
}

tlog::TreeHead headOf(const QJsonObject& o)
{
    return {integer(o.value(QStringLiteral("tamano"))), integer(o.value(QStringLiteral("hora"))),
            bytes(o.value(QStringLiteral("raiz"))), bytes(o.value(QStringLiteral("firma")))};
}

QJsonArray proofJson(const QList<QByteArray>& proof)
{
    QJsonArray list;
    for (const QByteArray& h : proof)
        list.append(hex(h));
    return list;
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

QString ahora()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString fecha(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

// Why the server's head is not one this client can accept: the kind and the
// words, or nothing.
std::optional<std::pair<QString, QString>> discrepancia(const QJsonObject& conocida,
                                                        const remote::protocol::HeadAnswer& r)
{
    if (!tlog::headSignedBy(r.head, r.publicKey))
        return std::pair{Firma, QStringLiteral("la firma de la cabeza no es válida")};
    if (conocida.isEmpty())
        return std::nullopt;
    if (bytes(conocida.value(QStringLiteral("clave"))) != r.publicKey)
        return std::pair{Clave, QStringLiteral("la cabeza está firmada con otra clave")};
    const tlog::TreeHead antes = headOf(conocida);
    if (antes.size == r.head.size && antes.root == r.head.root)
        return std::nullopt; // the same tree, signed again or not
    if (!tlog::verifyConsistency(antes.size, r.head.size, antes.root, r.head.root, r.proof))
        return std::pair{Historia, QStringLiteral("la cabeza no prolonga la comprobada antes")};
    return std::nullopt;
}

// Why the receipt's head is not part of the log the answer shows: the kind
// and the words, or nothing.
std::optional<std::pair<QString, QString>> reciboNoConcuerda(const TestigoDiario::Recibo& recibo,
                                                             const remote::protocol::HeadAnswer& r)
{
    const tlog::TreeHead& suyo = recibo.head;
    if (!tlog::headSignedBy(suyo, r.publicKey))
        return std::pair{Clave, QStringLiteral("el recibo está firmado con otra clave que la del servidor")};
    if (!r.receiptProof)
        return std::pair{
            ReciboRoto, QStringLiteral("el servidor no ha dado la prueba que une el recibo con su registro")};
    const bool une =
        suyo.size <= r.head.size
            ? tlog::verifyConsistency(suyo.size, r.head.size, suyo.root, r.head.root, *r.receiptProof)
            : tlog::verifyConsistency(r.head.size, suyo.size, r.head.root, suyo.root, *r.receiptProof);
    if (!une)
        return std::pair{ReciboRoto, QStringLiteral("el registro del servidor ya no contiene el del recibo")};
    return std::nullopt;
}

QString avisoDe(const QString& tipo, const QString& fichero, const QJsonObject& suceso)
{
    if (tipo == Clave)
        return QStringLiteral(
                   "El registro de accesos del servidor está firmado ahora con otra clave que la que este "
                   "equipo comprobó la última vez: puede que su historia haya cambiado. Si el administrador "
                   "de su comunidad no ha anunciado un cambio de clave, comuníqueselo. Se han guardado ambas "
                   "versiones, con sus firmas, como prueba en %1")
            .arg(fichero);
    if (tipo == Falta) {
        const QJsonObject vista = suceso.value(QStringLiteral("comprobada")).toObject();
        const QString antes =
            vista.isEmpty()
                ? QStringLiteral("sus recibos muestran que lo tiene")
                : QStringLiteral(
                      "la última vez que lo mostró a este equipo tenía %1 entradas, firmadas el %2")
                      .arg(integer(vista.value(QStringLiteral("tamano"))))
                      .arg(fecha(integer(vista.value(QStringLiteral("hora")))));
        return QStringLiteral(
                   "El servidor no ha mostrado su registro de accesos firmado (%1), y sin él no se puede "
                   "comprobar que su historia no haya cambiado; %2. Puede deberse a un fallo pasajero de la "
                   "red o del servidor. Si vuelve a ocurrir, comuníqueselo al administrador de su comunidad. "
                   "Se ha anotado en %3")
            .arg(suceso.value(QStringLiteral("motivo")).toString(), antes, fichero);
    }
    if (tipo == ReciboRoto) {
        const QJsonObject recibo =
            suceso.value(QStringLiteral("recibo")).toObject().value(QStringLiteral("receipt")).toObject();
        return QStringLiteral(
                   "Uno de sus recibos de acceso (la entrada %1 del registro, anotada el %2) no "
                   "concuerda con el registro de accesos que muestra ahora el servidor: %3. Su historia ha "
                   "cambiado. Se han guardado el recibo y lo que muestra el servidor, con sus firmas, como "
                   "prueba en %4")
            .arg(integer(recibo.value(QStringLiteral("seq"))))
            .arg(fecha(integer(recibo.value(QStringLiteral("at")))),
                 suceso.value(QStringLiteral("motivo")).toString(), fichero);
    }
    return TestigoDiario::Aviso(fichero);
}

bool abierto(const QJsonObject& suceso)
{
    return !suceso.contains(QStringLiteral("cerrado"));
}

// Files of an earlier version name no kind: theirs was a changed history.
QString tipoDe(const QJsonObject& suceso)
{
    const QString tipo = suceso.value(QStringLiteral("tipo")).toString();
    return tipo.isEmpty() ? Historia : tipo;
}

QJsonObject reciboDeSuceso(const QJsonObject& suceso)
{
    return suceso.value(QStringLiteral("recibo")).toObject().value(QStringLiteral("receipt")).toObject();
}

// One event is the same as another while it lasts: of the same kind, about
// the same receipt, or against the same head kept with the same key shown. A
// log forked and growing is one event, not one per sign-in; so is a receipt
// that fails, however the kept head moves meanwhile.
bool mismoSuceso(const QJsonObject& a, const QJsonObject& b)
{
    const auto campo = [](const QJsonObject& o, const char* objeto, const char* nombre) {
        return o.value(QLatin1String(objeto)).toObject().value(QLatin1String(nombre));
    };
    if (tipoDe(a) != tipoDe(b) || reciboDeSuceso(a) != reciboDeSuceso(b))
        return false;
    if (!reciboDeSuceso(a).isEmpty())
        return true;
    return campo(a, "comprobada", "tamano") == campo(b, "comprobada", "tamano") &&
           campo(a, "comprobada", "raiz") == campo(b, "comprobada", "raiz") &&
           campo(a, "mostrada", "clave") == campo(b, "mostrada", "clave");
}

// One server's part of the file, with what this check found.
class Parte {
public:
    Parte(const QString& fichero, const QJsonObject& suyo) : m_fichero(fichero), m_suyo(suyo)
    {
        // A file of an earlier version kept one mark for all its events.
        m_suyo.remove(QStringLiteral("avisado"));
    }

    QJsonObject conocida() const { return m_suyo.value(QStringLiteral("comprobada")).toObject(); }
    const QJsonObject& datos() const { return m_suyo; }
    TestigoDiario::Comprobacion& hecha() { return m_hecha; }

    void guardarComprobada(const remote::protocol::HeadAnswer& r)
    {
        QJsonObject nueva = headJson(r.publicKey, r.head);
        nueva.insert(QStringLiteral("comprobada_el"), ahora());
        m_suyo.insert(QStringLiteral("comprobada"), nueva);
    }

    void guardarRecibo(const TestigoDiario::Recibo& recibo)
    {
        m_suyo.insert(QStringLiteral("recibo_comprobado"),
                      QJsonObject{{QStringLiteral("tamano"), recibo.head.size},
                                  {QStringLiteral("raiz"), hex(recibo.head.root)},
                                  {QStringLiteral("comprobado_el"), ahora()}});
    }

    // Records the event once, and marks it to be told when it is new.
    void anotar(const QString& tipo, const QString& motivo, QJsonObject suceso)
    {
        suceso.insert(QStringLiteral("tipo"), tipo);
        suceso.insert(QStringLiteral("motivo"), motivo);
        suceso.insert(QStringLiteral("comprobada"), conocida());
        QJsonArray lista = m_suyo.value(QStringLiteral("discrepancias")).toArray();
        for (qsizetype i = 0; i < lista.size(); ++i) {
            QJsonObject guardado = lista[i].toObject();
            if (abierto(guardado) && mismoSuceso(guardado, suceso)) {
                guardado.insert(QStringLiteral("ultima_vez"), ahora());
                guardado.insert(QStringLiteral("veces"),
                                integer(guardado.value(QStringLiteral("veces"))) + 1);
                lista[i] = guardado;
                m_suyo.insert(QStringLiteral("discrepancias"), lista);
                return;
            }
        }
        suceso.insert(QStringLiteral("cuando"), ahora());
        suceso.insert(QStringLiteral("ultima_vez"), ahora());
        suceso.insert(QStringLiteral("veces"), 1);
        suceso.insert(QStringLiteral("avisado"), true);
        hacerSitio(lista);
        lista.append(suceso);
        m_suyo.insert(QStringLiteral("discrepancias"), lista);
        m_hecha.avisar = true;
        const QString aviso = avisoDe(tipo, m_fichero, suceso);
        if (!m_hecha.aviso.contains(aviso))
            m_hecha.aviso += (m_hecha.aviso.isEmpty() ? QString() : QStringLiteral("\n\n")) + aviso;
    }

    // A check that passed ends the open events of those kinds (about that
    // receipt, when one is named).
    void cerrar(const QStringList& tipos, const QJsonObject& recibo = QJsonObject())
    {
        QJsonArray lista = m_suyo.value(QStringLiteral("discrepancias")).toArray();
        for (qsizetype i = 0; i < lista.size(); ++i) {
            QJsonObject suceso = lista[i].toObject();
            if (abierto(suceso) && tipos.contains(tipoDe(suceso)) && reciboDeSuceso(suceso) == recibo) {
                suceso.insert(QStringLiteral("cerrado"), ahora());
                lista[i] = suceso;
            }
        }
        if (!lista.isEmpty())
            m_suyo.insert(QStringLiteral("discrepancias"), lista);
    }

    // What went wrong outweighs what went right.
    void resultado(TestigoDiario::Resultado r)
    {
        if (rango(r) > rango(m_hecha.resultado))
            m_hecha.resultado = r;
    }

private:
    static int rango(TestigoDiario::Resultado r)
    {
        switch (r) {
        case TestigoDiario::Resultado::SinCabeza:
            return 0;
        case TestigoDiario::Resultado::Primera:
        case TestigoDiario::Resultado::Coincide:
            return 1;
        case TestigoDiario::Resultado::Falta:
            return 2;
        case TestigoDiario::Resultado::Discrepa:
            return 3;
        }
        return 0;
    }

    // The oldest closed event gives its place; without one, the oldest open
    // one but the first, whose evidence is where the trouble began. An
    // event is always kept, so that it is told once.
    static void hacerSitio(QJsonArray& lista)
    {
        if (lista.size() < MaxSucesos)
            return;
        for (qsizetype i = 0; i < lista.size(); ++i) {
            if (!abierto(lista[i].toObject())) {
                lista.removeAt(i);
                return;
            }
        }
        lista.removeAt(1);
    }

    QString m_fichero;
    QJsonObject m_suyo;
    TestigoDiario::Comprobacion m_hecha;
};

// Writes the server's part back; an event that could not be kept is still
// told, since the member should know even without the evidence.
TestigoDiario::Comprobacion terminar(const QString& fichero, QJsonObject& todo, const QString& servidor,
                                     Parte& parte)
{
    todo.insert(servidor, parte.datos());
    if (!escribir(fichero, todo))
        qWarning("Cannot keep the journal's head in %s", qPrintable(fichero));
    return parte.hecha();
}

void anotarFalta(Parte& parte, const QString& porque, const std::optional<TestigoDiario::Recibo>& recibo)
{
    // A server that has never shown a head, nor signed a receipt, has
    // nothing to withhold.
    if (parte.conocida().isEmpty() && !recibo)
        return;
    parte.anotar(Falta, porque, QJsonObject());
    parte.resultado(TestigoDiario::Resultado::Falta);
}

std::optional<QJsonObject> leerAvisando(const QString& fichero)
{
    std::optional<QJsonObject> todo = leer(fichero);
    if (!todo)
        qWarning("The journal witness's file %s cannot be read; nothing is checked", qPrintable(fichero));
    return todo;
}

// The receipts file's last lines, whole lines only.
QList<QByteArray> ultimasLineas(const QString& recibos)
{
    QFile file(recibos);
    if (recibos.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    const qint64 desde = std::max<qint64>(0, file.size() - ReceiptsTail);
    if (!file.seek(desde))
        return {};
    QList<QByteArray> lineas = file.read(ReceiptsTail).split('\n');
    if (desde > 0 && !lineas.isEmpty())
        lineas.removeFirst(); // begun before what was read
    return lineas;
}

std::optional<TestigoDiario::Recibo> reciboDe(const QJsonObject& linea)
{
    const QJsonObject receipt = linea.value(QStringLiteral("receipt")).toObject();
    const QJsonObject head = receipt.value(QStringLiteral("head")).toObject();
    TestigoDiario::Recibo recibo{
        integer(receipt.value(QStringLiteral("seq"))),
        {integer(head.value(QStringLiteral("size"))), integer(head.value(QStringLiteral("time"))),
         bytes(head.value(QStringLiteral("root"))), bytes(head.value(QStringLiteral("signature")))},
        linea};
    if (integer(receipt.value(QStringLiteral("form"))) != 2 || recibo.seq < 1 ||
        recibo.head.size < recibo.seq || recibo.head.root.size() != tlog::HashSize ||
        recibo.head.signature.size() != tlog::SignatureSize)
        return std::nullopt;
    return recibo;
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
    return qMax<qint64>(0, integer(conocida.value(QStringLiteral("tamano"))));
}

Peticion QuePedir(const QString& fichero, const QString& recibos, const QString& servidor)
{
    Peticion peticion;
    const std::optional<QJsonObject> todo = leer(fichero);
    if (!todo)
        return peticion;
    const QJsonObject suyo = todo->value(servidor).toObject();
    peticion.cabeza.from = qMax<qint64>(
        0, integer(suyo.value(QStringLiteral("comprobada")).toObject().value(QStringLiteral("tamano"))));
    const qint64 cubierto =
        integer(suyo.value(QStringLiteral("recibo_comprobado")).toObject().value(QStringLiteral("tamano")));
    // The newest of the server's receipts, from the end of the file: it is
    // asked about until a check covers it.
    const QList<QByteArray> lineas = ultimasLineas(recibos);
    const QByteArray marca = servidor.toUtf8();
    for (auto linea = lineas.crbegin(); linea != lineas.crend(); ++linea) {
        if (!linea->contains(marca))
            continue;
        const QJsonObject objeto = QJsonDocument::fromJson(*linea).object();
        if (objeto.value(QStringLiteral("server")).toString() != servidor)
            continue;
        const std::optional<Recibo> recibo = reciboDe(objeto);
        if (!recibo)
            continue;
        if (recibo->head.size > cubierto)
            peticion.recibo = recibo;
        break;
    }
    if (peticion.recibo)
        peticion.cabeza.receipt = peticion.recibo->head.size;
    return peticion;
}

Comprobacion Comprobar(const QString& fichero, const QString& servidor,
                       const remote::protocol::HeadAnswer& respuesta, const std::optional<Recibo>& recibo)
{
    std::optional<QJsonObject> todo = leerAvisando(fichero);
    if (!todo)
        return {};
    Parte parte(fichero, todo->value(servidor).toObject());
    if (!respuesta.present) {
        anotarFalta(parte, QStringLiteral("ha respondido que no tiene ninguno"), recibo);
        if (parte.hecha().resultado == Resultado::SinCabeza)
            return {}; // nothing to keep
        return terminar(fichero, *todo, servidor, parte);
    }
    const auto porque = discrepancia(parte.conocida(), respuesta);
    if (!porque) {
        parte.resultado(parte.conocida().isEmpty() ? Resultado::Primera : Resultado::Coincide);
        parte.guardarComprobada(respuesta);
        parte.cerrar({Historia, Clave, Firma, Falta});
    } else {
        QJsonObject mostrada = headJson(respuesta.publicKey, respuesta.head);
        mostrada.insert(QStringLiteral("prueba"), proofJson(respuesta.proof));
        parte.anotar(porque->first, porque->second, {{QStringLiteral("mostrada"), mostrada}});
        parte.resultado(Resultado::Discrepa);
    }
    // A receipt says nothing against a head whose key or signature is wrong.
    if (recibo && (!porque || porque->first == Historia)) {
        if (const auto falla = reciboNoConcuerda(*recibo, respuesta)) {
            QJsonObject mostrada = headJson(respuesta.publicKey, respuesta.head);
            if (respuesta.receiptProof)
                mostrada.insert(QStringLiteral("prueba_recibo"), proofJson(*respuesta.receiptProof));
            parte.anotar(falla->first, falla->second,
                         {{QStringLiteral("mostrada"), mostrada}, {QStringLiteral("recibo"), recibo->linea}});
            parte.resultado(Resultado::Discrepa);
        } else {
            parte.guardarRecibo(*recibo);
            parte.cerrar({ReciboRoto, Clave}, recibo->linea.value(QStringLiteral("receipt")).toObject());
        }
    }
    return terminar(fichero, *todo, servidor, parte);
}

Comprobacion SinRespuesta(const QString& fichero, const QString& servidor, const QString& porque,
                          const std::optional<Recibo>& recibo)
{
    std::optional<QJsonObject> todo = leerAvisando(fichero);
    if (!todo)
        return {};
    Parte parte(fichero, todo->value(servidor).toObject());
    anotarFalta(parte, porque, recibo);
    if (parte.hecha().resultado == Resultado::SinCabeza)
        return {}; // nothing to keep
    return terminar(fichero, *todo, servidor, parte);
}

} // namespace TestigoDiario
