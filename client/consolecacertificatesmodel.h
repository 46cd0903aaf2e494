#pragma once

#include "consolecertificatesmodel.h"

// The console's list of root CA certificates, filled by the storages thread.
class consoleCaCertificatesModel : public consoleCertificatesModel {
    Q_OBJECT
public:
    explicit consoleCaCertificatesModel(QObject* parent = nullptr);
    ~consoleCaCertificatesModel() override;

    // Null once the process-wide instance has been destroyed at exit.
    static consoleCaCertificatesModel* globalInstance();
};
