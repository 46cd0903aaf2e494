#pragma once

#include "certificaterevocationlistsmodel.h"

// The console's list of CRLs, filled by the storages thread; no table view shows it.
class consoleCertificateRevocationListsModel : public certificateRevocationListsModel {
    Q_OBJECT
public:
    explicit consoleCertificateRevocationListsModel(QObject* parent = nullptr);
    ~consoleCertificateRevocationListsModel() override;

    // Null once the process-wide instance has been destroyed at exit.
    static consoleCertificateRevocationListsModel* globalInstance();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};
