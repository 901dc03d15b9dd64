// The Hub's lists as list models.
#include "hub/hub_list_model.h"

namespace {
// Serves a list of objects to views, one row per object, with values looked up by role number.
// roleNames() and data() must keep the same numbering, and setItems() turns a new list into
// separate remove, change and insert notices.
constexpr int kEntryRole = Qt::UserRole;
}

HubListModel::HubListModel(QByteArrayList keys, QObject* parent)
    : QAbstractListModel(parent), keys_(std::move(keys)) {}

int HubListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant HubListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    const QVariantMap entry = items_.at(index.row()).toMap();
    if (role == kEntryRole) return entry;
    // Key i has role kEntryRole + 1 + i, so kEntryRole + 2 reads keys_[1]. Lower built-in roles
    // such as Qt::DisplayRole come out negative and give an empty value.
    const int key = role - kEntryRole - 1;
    if (key < 0 || key >= keys_.size()) return {};
    return entry.value(QString::fromLatin1(keys_.at(key)));
}

QHash<int, QByteArray> HubListModel::roleNames() const {
    QHash<int, QByteArray> roles{{kEntryRole, "entry"}};
    for (int i = 0; i < keys_.size(); ++i) roles.insert(kEntryRole + 1 + i, keys_.at(i));
    return roles;
}

void HubListModel::setItems(const QVariantList& items) {
    const int before = count();
    const int after = static_cast<int>(items.size());
    const int common = qMin(before, after);
    // Rows are matched by position: going from 5 rows to 3 removes rows 3 and 4, then compares
    // rows 0 to 2.
    if (after < before) {
        beginRemoveRows({}, after, before - 1);
        items_.resize(after);
        endRemoveRows();
    }
    for (int row = 0; row < common; ++row) {
        if (items_.at(row) == items.at(row)) continue;
        items_[row] = items.at(row);
        emit dataChanged(index(row), index(row));
    }
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        for (int row = before; row < after; ++row) items_.append(items.at(row));
        endInsertRows();
    }
    if (before != after) emit countChanged();
}
