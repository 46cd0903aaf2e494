#pragma once

#include "certificatesmodel.h"

// The console's list of personal certificates. The console has no table view: the model only
// serves as the list the storages thread fills and the session driver searches.
class consoleCertificatesModel : public certificatesModel {
    Q_OBJECT
public:
    explicit consoleCertificatesModel(QObject* parent = nullptr);
    ~consoleCertificatesModel() override;

    // Null once the process-wide instance has been destroyed at exit.
    static consoleCertificatesModel* globalInstance();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};
