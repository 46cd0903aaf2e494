#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include "certificaterevocationlist.h"

// Abstract table of registered CRLs. The front end supplies rowCount, columnCount and data.
// Can also read CRLs itself from a PEM bundle file. Used only in the thread it lives in.
class certificateRevocationListsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit certificateRevocationListsModel(QObject* parent = nullptr);
    ~certificateRevocationListsModel() override;

    bool loadCRLsFromPath(QString aPath);

signals:
    void crlsLoaded();
    void crlStateChanged(certificateRevocationList* aCrl);

public slots:
    void registerCertificateRevocationList(sharedCRL aCRL);
    void deregisterCertificateRevocationList(sharedCRL aCRL);
    void onCrlStateUpdated(certificateRevocationList* aCrl);
    void loadCrls();

protected:
    QList<sharedCRL> mCrlRows;
    bool mCrlsLoaded = false;

private:
    void announceCrlsLoaded();
    void appendRow(const sharedCRL& aCRL);
};
