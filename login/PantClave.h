#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The login dialog: a borderless window shaped by its picture, where the user
// types a mailbox code and a password.
class TPtClave : public QDialog {
    Q_OBJECT
public:
    explicit TPtClave(QWidget* parent = nullptr);
    ~TPtClave() override;

    QLineEdit* EditClave;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QLabel* Image1;
    QLineEdit* EditUsuario;
    QPushButton* BitBtn1;
    QLabel* LabelVersion;
    QString Fichero;
    int Contador = 0;
    QString NombreUsuario;

    // The dialog's result while it is shown: 0 none, 1 OK, 2 cancel.
    int ModalResult = 0;

    void FormCreate();
    void EditUsuarioChange();
    void BitBtn1Click();
    void OKBtnClick();
    void CancelBtnClick();

protected:
    void reject() override;

private:
    void buildControls();
    void applyShape();
    // Runs a button's handler and ends the dialog when it left a result.
    void clicked(int declaredResult, void (TPtClave::*handler)());
};

extern TPtClave* PtClave;
extern bool LoginCorrecto;
