// HubListModel: one of the Hub's lists (libraries, files, members, audit)
// as a list model, each key of the Hub's objects a role of the same name.
#pragma once

#include <QAbstractListModel>
#include <QByteArrayList>
#include <QVariantList>

class HubListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    // `keys` are the object keys that views read; "entry" is always there
    // too and gives the whole object.
    HubListModel(QByteArrayList keys, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(items_.size()); }
    const QVariantList& items() const { return items_; }
    // Replaces the list; rows whose object did not change are kept as they
    // are, so a refresh that brings the same list redraws nothing.
    void setItems(const QVariantList& items);

signals:
    void countChanged();

private:
    QByteArrayList keys_;
    QVariantList items_;
};
