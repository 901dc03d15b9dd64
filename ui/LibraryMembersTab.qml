// The members of the selected library with their roles; an admin adds and removes them here.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: tab
    objectName: "membersTab"

    signal addMemberRequested()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.spacingMd
            Layout.leftMargin: Theme.spacingLg
            Layout.rightMargin: Theme.spacingLg
            spacing: Theme.spacingMd
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "成员按岚石号加入，与好友关系互相独立 —— 同一个人可能在多个库里。"
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            AppButton {
                objectName: "addMemberButton"
                visible: Hub.admin
                text: "添加成员"
                onClicked: tab.addMemberRequested()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.border
        }
        ListView {
            objectName: "memberList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: Hub.memberModel
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                id: memberRow
                required property var entry
                readonly property string number: entry.number !== undefined ? String(entry.number) : ""
                objectName: "memberRow:" + number
                width: ListView.view.width
                height: 40
                color: "transparent"
                Accessible.role: Accessible.Row
                Accessible.name: number + " " + LibraryFormat.roleLabel(entry.role)
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: Theme.spacingLg
                    anchors.rightMargin: Theme.spacingLg
                    spacing: Theme.spacingSm
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 130
                        text: memberRow.number
                        color: Theme.textPrimary
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontMd
                        Accessible.role: Accessible.Cell
                        Accessible.name: text
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 90
                        text: LibraryFormat.roleLabel(memberRow.entry.role)
                        color: Theme.textSecondary
                        font.pixelSize: Theme.fontSm
                        Accessible.role: Accessible.Cell
                        Accessible.name: text
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 140
                        text: LibraryFormat.timeLabel(memberRow.entry.addedAt)
                        color: Theme.textSecondary
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontSm
                        Accessible.role: Accessible.Cell
                        Accessible.name: text
                    }
                    Item { Layout.fillWidth: true }
                    Item {
                        Layout.preferredWidth: 60
                        Layout.preferredHeight: 26
                        AppButton {
                            objectName: "removeButton"
                            anchors.fill: parent
                            variant: "danger"
                            visible: Hub.admin && memberRow.number !== Hub.kestroNumber
                            padding: 4
                            text: "移出"
                            onClicked: Hub.removeMember(memberRow.number)
                        }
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
}
