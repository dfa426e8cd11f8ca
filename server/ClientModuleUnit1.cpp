#include "server/ClientModuleUnit1.h"

#include "app/AppPaths.h"
#include "app/Settings.h"
#include "server/Recibos.h"
#include "server/TestigoDiario.h"
#include "wire/Error.h"

#include "app/MessageBoxes.h"

#include <QRandomGenerator>
#include <QTimer>

using remote::DataType;
using remote::FieldDef;
using remote::Param;
using remote::protocol::Direction;

#ifndef TAMAREL_DEFAULT_SERVER
#define TAMAREL_DEFAULT_SERVER "127.0.0.1"
#endif

TClientModule1* ClientModule1 = nullptr;

namespace {

const QString ClassName = QStringLiteral("TServerMethods2");

QString method(const char* name)
{
    return ClassName + u'.' + QLatin1String(name);
}

Param text(const char* name, int precision, int size = 0, Direction direction = Direction::Input)
{
    return {QString::fromLatin1(name), DataType::WideString, precision, size, direction, QVariant()};
}

Param integer(const char* name)
{
    return {QString::fromLatin1(name), DataType::Integer, 4, 0, Direction::Input, QVariant()};
}

FieldDef field(const char* name, DataType type, int size = 0, bool required = false)
{
    return {QString::fromLatin1(name), type, size, required, false, false};
}

} // namespace

QString PuertoDeBuzon(const QString& buzon)
{
    return QStringLiteral("9") + buzon.mid(1, 3);
}

QString ServidorPorDefecto()
{
    return QStringLiteral(TAMAREL_DEFAULT_SERVER);
}

TClientModule1::TClientModule1(QObject* parent)
    : QObject(parent), SqlServerMethodValidarBuzon(SQLConnection1, method("ValidarBuzon"),
                                                   {text("Buzon", 2000), text("clave", 2000),
                                                    text("Idioma", 0, 5, Direction::Output),
                                                    text("NombrePersona", 2000, 2000, Direction::Result)}),
      SqlServerMethodMensajesBuzon(SQLConnection1, method("MensajesBuzon"), {text("Buzon", 2000)}),
      SqlServerMethodBuscarDoc(SQLConnection1, method("BuscarDocumento"), {integer("Cod_Mensaje")}),
      ClientDataSetBuscarDoc(SQLConnection1, QStringLiteral("DataSetProviderDocumentos")),
      SqlServerMethodNoLeidos(SQLConnection1, method("MensajesNoLeidosBuzon"), {text("Buzon", 2000)}),
      ClientDataSetNoLeidos(SQLConnection1, QStringLiteral("DataSetProviderNoLeidos")),
      SqlServerMethodAdministrador(SQLConnection1, method("BusquedaAdministrador"), {}),
      ClientDataSetAdministrador(SQLConnection1, QStringLiteral("DataSetProviderAdministrador")),
      SqlServerMethodComunidades(SQLConnection1, method("BusquedaComunidad"), {integer("comunidad")}),
      ClientDataSetComunidades(SQLConnection1, QStringLiteral("DataSetProviderComunidades")),
      SqlServerMethodCambioClave(
          SQLConnection1, method("CambiarClaveBuzon"),
          {text("Buzon", 2000),
           text("ClaveActual", 2000),
           text("NuevaClave", 2000),
           text("TextoRdo", 2000, 2000, Direction::InputOutput),
           {QStringLiteral("Rdo"), DataType::Boolean, 4, 4, Direction::Result, QVariant()}}),
      ClientDataSetMensajes(SQLConnection1, QStringLiteral("DataSetProviderMensajes")),
      SqlServerMethodPonerAcceso(
          SQLConnection1, method("PonerAcceso"),
          {integer("Motivo"),
           integer("Mensaje"),
           text("Buzon", 2000),
           {QStringLiteral("Recibo"), DataType::Blob, 0, 0, Direction::Output, QVariant()}}),
      SqlServerMethodResultadoAcceso(
          SQLConnection1, method("ResultadoAcceso"),
          {{QStringLiteral("Solicitud"), DataType::Blob, 0, 0, Direction::Input, QVariant()},
           {QStringLiteral("Recibo"), DataType::Blob, 0, 0, Direction::Output, QVariant()},
           {QStringLiteral("Registrado"), DataType::Boolean, 4, 4, Direction::Result, QVariant()}})
{
    SQLConnection1.params().setValue(QStringLiteral("CommunicationProtocol"), QStringLiteral("tcp/ip"));
    SQLConnection1.params().setValue(QStringLiteral("HostName"), QString());
    SQLConnection1.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
    SQLConnection1.setBeforeConnect([this] { SQLConnection1BeforeConnect(); });
    // Server down or network gone pass in silence: the session lasts hours,
    // and the next keep-alive or call reaches the server again.
    connect(&m_keepAlive, &remote::KeepAlive::finished, this, [this](remote::KeepAlive::Outcome outcome) {
        if (outcome != remote::KeepAlive::Outcome::SessionEnded)
            return;
        SQLConnection1.forgetSession();
        emit FinDeSesion();
    });
    SQLConnection1.setBeforeRequest([this] { ResolverAccesosPendientes(); });
    SQLConnection1.setAfterSignIn(
        [this](remote::Connection::SessionStart inicio) { ComprobarDiario(inicio); });
    DSProviderConnection1 = {ClassName, &SQLConnection1};

    ClientDataSetBuscarDocCod_Mensaje = ClientDataSetBuscarDoc.addField(
        {QStringLiteral("Cod_Mensaje"), DataType::AutoInc, 0, false, true, false});
    ClientDataSetBuscarDocDocumentoPDF =
        ClientDataSetBuscarDoc.addField(field("DocumentoPDF", DataType::Blob));

    ClientDataSetAdministradorcod_admin =
        ClientDataSetAdministrador.addField(field("cod_admin", DataType::Integer, 0, true));
    ClientDataSetAdministradorNombre =
        ClientDataSetAdministrador.addField(field("Nombre", DataType::String, 60, true));
    ClientDataSetAdministradorInformacion =
        ClientDataSetAdministrador.addField(field("Informacion", DataType::WideMemo));
    ClientDataSetAdministradorLogoMini =
        ClientDataSetAdministrador.addField(field("LogoMini", DataType::Blob));
    ClientDataSetAdministradorLogoGrande =
        ClientDataSetAdministrador.addField(field("LogoGrande", DataType::Blob));

    ClientDataSetComunidadesCod_Comunidad =
        ClientDataSetComunidades.addField(field("Cod_Comunidad", DataType::Integer, 0, true));
    ClientDataSetComunidadesNombre_Comunidad =
        ClientDataSetComunidades.addField(field("Nombre_Comunidad", DataType::String, 60, true));
    ClientDataSetComunidadesInformacion =
        ClientDataSetComunidades.addField(field("Informacion", DataType::WideMemo));
    ClientDataSetComunidadesLogoMini = ClientDataSetComunidades.addField(field("LogoMini", DataType::Blob));
    ClientDataSetComunidadesLogoGrande =
        ClientDataSetComunidades.addField(field("LogoGrande", DataType::Blob));

    ClientDataSetMensajesCod_Mensaje =
        ClientDataSetMensajes.addField(field("Cod_Mensaje", DataType::Integer, 0, true));
    ClientDataSetMensajesBuzon = ClientDataSetMensajes.addField(field("Buzon", DataType::String, 10));
    ClientDataSetMensajesAsunto =
        ClientDataSetMensajes.addField(field("Asunto", DataType::String, 100, true));
    ClientDataSetMensajesMensaje = ClientDataSetMensajes.addField(field("Mensaje", DataType::WideMemo));
    ClientDataSetMensajesGenerado =
        ClientDataSetMensajes.addField(field("Generado", DataType::Timestamp, 0, true));
    ClientDataSetMensajesTipoDoc = ClientDataSetMensajes.addField(field("TipoDoc", DataType::WideString, 25));
    ClientDataSetMensajesFinca = ClientDataSetMensajes.addField(field("Finca", DataType::String, 40));
    ClientDataSetMensajesEmpleado =
        ClientDataSetMensajes.addField(field("Empleado", DataType::String, 40, true));
    ClientDataSetMensajesDocumento = ClientDataSetMensajes.addField(field("Documento", DataType::String, 90));
    ClientDataSetMensajesLeido = ClientDataSetMensajes.addField(field("Leido", DataType::Boolean, 0, true));
    ClientDataSetMensajesAsuntoTemp = ClientDataSetMensajes.addField(
        {QStringLiteral("AsuntoTemp"), DataType::String, 20, false, false, true});
    ClientDataSetMensajesNumAccesos = ClientDataSetMensajes.addField(
        {QStringLiteral("NumAccesos"), DataType::LargeInt, 0, false, true, false});
    ClientDataSetMensajesGenerado->setDisplayFormat(QStringLiteral("dd/MM/yy   -  HH:mm"));
    ClientDataSetMensajes.setCalcFieldsHook(
        [this](remote::ClientDataSet& d) { ClientDataSetMensajesCalcFields(d); });
    // A refresh finds the current message again by its number, so that a
    // message published meanwhile does not shift another one under the user.
    ClientDataSetMensajes.setKeyField(QStringLiteral("Cod_Mensaje"));

    // A document arrives straight into a file in the documents folder, so
    // that saving it there is a rename.
    ClientDataSetBuscarDoc.setBlobFolder([] { return AppPaths::documentsFolder(); });

    // A new document selection makes the document rows held so far stale, even
    // when an earlier failure left the dataset open.
    SqlServerMethodBuscarDoc.setAfterExecute([this] { ClientDataSetBuscarDoc.close(); });

    // A login attempt must reach the server of its own code's community: a
    // connection left open by a refused attempt to another port is closed.
    SqlServerMethodValidarBuzon.setBeforeExecute([this] {
        const QString wanted = SQLConnection1.params().value(QStringLiteral("Port"));
        if (SQLConnection1.connected() && SQLConnection1.connectedPort() != wanted)
            SQLConnection1.setConnected(false);
    });
}

TClientModule1::~TClientModule1()
{
    // The connection outlives nothing of ours while it says goodbye.
    SQLConnection1.setBeforeRequest(nullptr);
    SQLConnection1.setAfterSignIn(nullptr);
    while (!m_accesosPendientes.isEmpty())
        OlvidarAccesoPendiente(QStringLiteral("the program ends"));
}

void TClientModule1::SQLConnection1BeforeConnect()
{
    const QString host = LeerCreandoIni(QStringLiteral("S"), AppPaths::settingsFile(),
                                        QStringLiteral("Conexion"), QStringLiteral("Servidor"), QString())
                             .toString();
    const QString hostName = host.isEmpty() ? ServidorPorDefecto() : host;
    SQLConnection1.params().setValue(QStringLiteral("HostName"), hostName);
    // Encryption settings are read without the creating read: the user's file
    // gains no keys, and the system-wide values apply.
    const QString fichero = AppPaths::settingsFile();
    SQLConnection1.setTlsPolicy(remote::TlsPolicy::choose(
        hostName, LeerIni(fichero, QStringLiteral("Conexion"), QStringLiteral("Huella")),
        LeerIni(fichero, QStringLiteral("Conexion"), QStringLiteral("Cifrado"))));
}

void TClientModule1::ClientDataSetMensajesCalcFields(remote::ClientDataSet&)
{
    // The list's subject column: the subject within the field's 20
    // characters; a cut one ends with "…" so that it does not read as whole.
    const QString asunto = ClientDataSetMensajesAsunto->asString();
    const int size = ClientDataSetMensajesAsuntoTemp->def().size;
    ClientDataSetMensajesAsuntoTemp->setValue(asunto.size() <= size ? asunto
                                                                    : asunto.left(size - 1) + u'\u2026');
}

void TClientModule1::PonerAcceso(int Motivo, int Mensaje)
{
    TClientModule1& module = *ClientModule1;
    module.SqlServerMethodPonerAcceso.close();
    module.SqlServerMethodPonerAcceso.param(QStringLiteral("motivo")).setValue(Motivo);
    module.SqlServerMethodPonerAcceso.param(QStringLiteral("Mensaje")).setValue(Mensaje);
    module.SqlServerMethodPonerAcceso.param(QStringLiteral("Buzon"))
        .setValue(module.SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon")).value);
    // The receipt is the server's answer to this call alone.
    module.SqlServerMethodPonerAcceso.param(QStringLiteral("Recibo")).setValue(QVariant());
    // Names the access, so that the server can say later what became of it
    // when its answer does not come.
    QByteArray solicitud(SolicitudBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(solicitud.data()),
                                          SolicitudBytes / int(sizeof(quint32)));
    module.SqlServerMethodPonerAcceso.setRequest(solicitud);
    const remote::ConnectionParams& params = module.SQLConnection1.params();
    const QString servidor =
        params.value(QStringLiteral("HostName")) + u':' + params.value(QStringLiteral("Port"));
    const QString buzon = module.SqlServerMethodPonerAcceso.param(QStringLiteral("Buzon")).asString();
    const AccesoPendiente acceso{solicitud, Motivo,   Mensaje,
                                 buzon,     servidor, module.SQLConnection1.sessionNumber()};
    try {
        module.SqlServerMethodPonerAcceso.execute();
    } catch (const remote::ServerError&) {
        throw; // answered: nothing was recorded
    } catch (const remote::ConnectionError&) {
        // Recorded or not, the server knows: the next call of the session
        // asks.
        module.m_accesosPendientes.append(acceso);
        throw;
    }
    module.GuardarReciboDe(
        module.SqlServerMethodPonerAcceso.param(QStringLiteral("Recibo")).value.toByteArray(), acceso);
}

// The member keeps the receipt the server signed for the entry.
void TClientModule1::GuardarReciboDe(const QByteArray& recibo, const AccesoPendiente& acceso)
{
    if (AppPaths::userFilesReadOnly())
        return;
    GuardarRecibo(AppPaths::receiptsFile(), recibo, acceso.buzon, acceso.motivo, acceso.mensaje,
                  acceso.servidor);
}

void TClientModule1::ResolverAccesosPendientes()
{
    while (!m_accesosPendientes.isEmpty()) {
        const AccesoPendiente acceso = m_accesosPendientes.first();
        // Only the session that sent it can ask.
        if (acceso.sesion != SQLConnection1.sessionNumber() || !SQLConnection1.hasSession()) {
            if (acceso.sesion == SQLConnection1.sessionNumber())
                return; // not signed in now: asked once it is again
            OlvidarAccesoPendiente(QStringLiteral("its session has ended"));
            continue;
        }
        SqlServerMethodResultadoAcceso.close();
        SqlServerMethodResultadoAcceso.param(QStringLiteral("Solicitud")).setValue(acceso.solicitud);
        SqlServerMethodResultadoAcceso.param(QStringLiteral("Recibo")).setValue(QVariant());
        SqlServerMethodResultadoAcceso.param(QStringLiteral("Registrado")).setValue(QVariant());
        try {
            SqlServerMethodResultadoAcceso.execute();
        } catch (const remote::ServerError& e) {
            switch (e.code()) {
            case remote::ErrorCode::SessionEnded:
                // The member's call ends as it would have.
                OlvidarAccesoPendiente(QStringLiteral("its session has ended"));
                throw;
            case remote::ErrorCode::BadRequest:
            case remote::ErrorCode::AccessDenied:
                // A server that cannot say (of an earlier version, say)
                // will not say later either.
                OlvidarAccesoPendiente(e.message());
                continue;
            default:
                return; // asked again at the next call
            }
        } catch (const remote::Error&) {
            return; // asked again at the next call
        }
        m_accesosPendientes.removeFirst();
        if (SqlServerMethodResultadoAcceso.param(QStringLiteral("Registrado")).asBoolean())
            GuardarReciboDe(
                SqlServerMethodResultadoAcceso.param(QStringLiteral("Recibo")).value.toByteArray(), acceso);
    }
}

// The member was told the access failed; whether the server recorded it
// cannot be known now. The program's log says so.
void TClientModule1::OlvidarAccesoPendiente(const QString& porque)
{
    const AccesoPendiente acceso = m_accesosPendientes.takeFirst();
    qWarning(
        "tamarel: whether the server recorded access %d of message %d, whose answer never came, cannot be "
        "known: %s",
        acceso.motivo, acceso.mensaje, qPrintable(porque));
}

namespace {

// The words of a transport's failure inside the witness's sentence.
QString enMinuscula(QString texto)
{
    if (!texto.isEmpty())
        texto[0] = texto[0].toLower();
    return texto;
}

} // namespace

void TClientModule1::ComprobarDiario(remote::Connection::SessionStart inicio)
{
    // A check of the installation leaves the member's files as they were.
    if (AppPaths::userFilesReadOnly())
        return;
    // The connection that a failed check cut is opened again by the next
    // call, which continues the session: that is no new session to check.
    const bool reabierta = std::exchange(m_testigoCortoLaConexion, false);
    if (inicio == remote::Connection::SessionStart::Continued && reabierta)
        return;
    const QString fichero = AppPaths::witnessFile();
    const QString servidor = SQLConnection1.connectedHost() + u':' + SQLConnection1.connectedPort();
    try {
        const TestigoDiario::Peticion peticion =
            TestigoDiario::QuePedir(fichero, AppPaths::receiptsFile(), servidor);
        TestigoDiario::Comprobacion hecha;
        try {
            const remote::protocol::HeadAnswer respuesta =
                SQLConnection1.journalHead(peticion.cabeza, EsperaMantenerSesionMs);
            hecha = TestigoDiario::Comprobar(fichero, servidor, respuesta, peticion.recibo);
        } catch (const remote::ServerError& e) {
            hecha = TestigoDiario::SinRespuesta(
                fichero, servidor,
                // The server's own words are English, for its administrator:
                // the member reads the error's code.
                QStringLiteral("ha respondido con el error «%1»").arg(e.codeName()), peticion.recibo);
            m_testigoCortoLaConexion = !SQLConnection1.connected();
        } catch (const remote::Error& e) {
            hecha = TestigoDiario::SinRespuesta(fichero, servidor, enMinuscula(e.message()), peticion.recibo);
            m_testigoCortoLaConexion = !SQLConnection1.connected();
        }
        // Told after the call that signed in has finished, never inside it.
        if (hecha.avisar) {
            const QString aviso = hecha.aviso;
            QTimer::singleShot(0, [aviso] { MessageBoxes::show(aviso); });
        }
    } catch (const std::exception& e) {
        // The witness never stops the member's work.
        qWarning("The journal witness failed: %s", e.what());
    }
}

void TClientModule1::MantenerSesion()
{
    if (!SQLConnection1.hasSession() || m_keepAlive.pending())
        return;
    try {
        m_keepAlive.start(SQLConnection1.sessionTicket(), EsperaMantenerSesionMs);
    } catch (const remote::Error&) {
        // Settings that cannot be read now: the next keep-alive or call tries
        // again, and a call tells the user what is wrong.
    }
}
