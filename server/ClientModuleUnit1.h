#pragma once

#include "remote/ClientDataSet.h"
#include "remote/Connection.h"
#include "remote/KeepAlive.h"
#include "remote/ServerMethod.h"

#include <QObject>
#include <optional>

// The provider connection through which the datasets reach the server class.
struct ProviderConnection {
    QString ServerClassName;
    remote::Connection* SQLConnection = nullptr;
};

// The data module: the one connection to the message server, a caller for
// every server method the windows use, and a dataset for every provider.
class TClientModule1 : public QObject {
    Q_OBJECT
public:
    explicit TClientModule1(QObject* parent = nullptr);
    ~TClientModule1() override;

    remote::Connection SQLConnection1;
    ProviderConnection DSProviderConnection1;
    remote::ServerMethod SqlServerMethodValidarBuzon;
    remote::ServerMethod SqlServerMethodMensajesBuzon;
    remote::ServerMethod SqlServerMethodBuscarDoc;
    remote::ClientDataSet ClientDataSetBuscarDoc;
    remote::ServerMethod SqlServerMethodNoLeidos;
    remote::ClientDataSet ClientDataSetNoLeidos;
    remote::ServerMethod SqlServerMethodAdministrador;
    remote::ClientDataSet ClientDataSetAdministrador;
    remote::ServerMethod SqlServerMethodComunidades;
    remote::ClientDataSet ClientDataSetComunidades;
    remote::ServerMethod SqlServerMethodCambioClave;
    remote::ClientDataSet ClientDataSetMensajes;
    remote::ServerMethod SqlServerMethodPonerAcceso;
    // What became of an access whose answer did not come.
    remote::ServerMethod SqlServerMethodResultadoAcceso;

    remote::Field* ClientDataSetBuscarDocCod_Mensaje;
    remote::Field* ClientDataSetBuscarDocDocumentoPDF;
    remote::Field* ClientDataSetAdministradorcod_admin;
    remote::Field* ClientDataSetAdministradorNombre;
    remote::Field* ClientDataSetAdministradorInformacion;
    remote::Field* ClientDataSetAdministradorLogoMini;
    remote::Field* ClientDataSetAdministradorLogoGrande;
    remote::Field* ClientDataSetComunidadesCod_Comunidad;
    remote::Field* ClientDataSetComunidadesNombre_Comunidad;
    remote::Field* ClientDataSetComunidadesInformacion;
    remote::Field* ClientDataSetComunidadesLogoMini;
    remote::Field* ClientDataSetComunidadesLogoGrande;
    remote::Field* ClientDataSetMensajesCod_Mensaje;
    remote::Field* ClientDataSetMensajesBuzon;
    remote::Field* ClientDataSetMensajesAsunto;
    remote::Field* ClientDataSetMensajesMensaje;
    remote::Field* ClientDataSetMensajesGenerado;
    remote::Field* ClientDataSetMensajesTipoDoc;
    remote::Field* ClientDataSetMensajesFinca;
    remote::Field* ClientDataSetMensajesEmpleado;
    remote::Field* ClientDataSetMensajesDocumento;
    remote::Field* ClientDataSetMensajesLeido;
    remote::Field* ClientDataSetMensajesAsuntoTemp;
    remote::Field* ClientDataSetMensajesNumAccesos;

    // Takes the server host from the settings file before every opening.
    void SQLConnection1BeforeConnect();
    // Fills the calculated field of each message row.
    void ClientDataSetMensajesCalcFields(remote::ClientDataSet& DataSet);
    // Appends one entry to the server's access journal. When its answer
    // does not come, the next call asks the server what became of it, and
    // keeps its receipt when it was recorded.
    void PonerAcceso(int Motivo, int Mensaje);
    // Right after a sign-in or a continued session: checks that the server's
    // journal extends the one this client saw before, and the member's
    // newest receipt not checked yet; tells the member once of each new
    // thing found wrong, a head withheld included. Never throws.
    void ComprobarDiario(remote::Connection::SessionStart inicio);

    // The longest a keep-alive waits for the server, for each of its steps.
    static constexpr int EsperaMantenerSesionMs = 3000;
    // Keeps the signed-in session from expiring with a short round trip on a
    // connection of its own, and returns at once: the window goes on painting
    // while it runs. Failing to reach the server is no concern of the user's
    // and passes in silence; a session that the server has ended is told by
    // FinDeSesion. Nothing is started without a session, or while one runs.
    void MantenerSesion();
    bool MantenerSesionPendiente() const { return m_keepAlive.pending(); }
    // Stops a keep-alive under way, as when the window closes.
    void CancelarMantenerSesion() { m_keepAlive.cancel(); }

signals:
    // The server no longer knows the session.
    void FinDeSesion();

private:
    static constexpr int SolicitudBytes = 16;
    struct AccesoPendiente {
        QByteArray solicitud;
        int motivo = 0;
        int mensaje = 0;
        QString buzon;
        QString servidor;
        quint64 sesion = 0; // the connection's sessionNumber()
    };
    void GuardarReciboDe(const QByteArray& recibo, const AccesoPendiente& acceso);
    // Before each call: asks what became of the accesses given up on, in
    // their order, while their session lasts.
    void ResolverAccesosPendientes();
    void OlvidarAccesoPendiente(const QString& porque);

    remote::KeepAlive m_keepAlive;
    QList<AccesoPendiente> m_accesosPendientes;
    bool m_testigoCortoLaConexion = false; // the last check of the journal lost the connection
};

extern TClientModule1* ClientModule1;

// The server port of a mailbox code: "9" and its characters 2 to 4, as many
// of them as there are.
QString PuertoDeBuzon(const QString& buzon);

// The server address used when the settings file names none.
QString ServidorPorDefecto();
