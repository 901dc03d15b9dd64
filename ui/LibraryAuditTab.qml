// The selected library's audit log: who did what to which object, and when (admins only).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    objectName: "auditTab"
    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.margins: Theme.spacingMd
            Layout.leftMargin: Theme.spacingLg
            Layout.rightMargin: Theme.spacingLg
            wrapMode: Text.Wrap
            text: "审计只读、只追加，记录谁在什么时候对哪个对象做了什么。非管理员不显示。"
            color: Theme.textMuted
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.border
        }
        ListView {
            id: auditList
            objectName: "auditList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: Hub.auditModel
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                id: auditRow
                required property var entry
                width: ListView.view.width
                height: 34
                color: "transparent"
                Accessible.role: Accessible.Row
                Accessible.name: LibraryFormat.timeLabel(entry.ts) + " " + entry.actor + " " + entry.action
                                 + " " + entry.target
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: Theme.spacingLg
                    anchors.rightMargin: Theme.spacingLg
                    spacing: Theme.spacingSm
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 140
                        text: LibraryFormat.timeLabel(auditRow.entry.ts)
                        color: Theme.textSecondary
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontSm
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 110
                        elide: Text.ElideRight
                        text: auditRow.entry.actor !== undefined ? String(auditRow.entry.actor) : ""
                        color: Theme.textPrimary
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontSm
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 130
                        elide: Text.ElideRight
                        text: auditRow.entry.action !== undefined ? String(auditRow.entry.action) : ""
                        color: Theme.accent
                        font.pixelSize: Theme.fontSm
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: auditRow.entry.target !== undefined ? String(auditRow.entry.target) : ""
                        color: Theme.textSecondary
                        font.pixelSize: Theme.fontSm
                    }
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: Theme.hairline
                }
            }
        }
    }
    Text {
        objectName: "auditEmptyText"
        textFormat: Text.PlainText
        visible: auditList.count === 0
        anchors.centerIn: parent
        text: Hub.admin ? "暂无审计记录" : "仅管理员可查看审计"
        color: Theme.textMuted
        font.pixelSize: Theme.fontMd
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
