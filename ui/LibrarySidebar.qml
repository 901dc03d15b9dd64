// The library page's left column: the account card, the libraries to choose from, a new library.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: sidebar
    color: Theme.surface

    signal signInRequested()
    signal newLibraryRequested()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "accountCard"
            Layout.fillWidth: true
            Layout.preferredHeight: 62
            color: Theme.panel
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.border
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: Theme.spacingMd
                anchors.rightMargin: Theme.spacingMd
                spacing: Theme.spacingSm
                Rectangle {
                    Layout.preferredWidth: 30
                    Layout.preferredHeight: 30
                    radius: Theme.radiusSm
                    color: Hub.signedIn ? Theme.accent : Theme.surfaceAlt
                    Text {
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: Hub.signedIn && Hub.kestroNumber.length >= 2 ? Hub.kestroNumber.slice(-2) : "—"
                        color: Hub.signedIn ? Theme.textOnAccent : Theme.textMuted
                        font.family: Theme.monoFamily
                        font.bold: true
                        font.pixelSize: Theme.fontMd
                        Accessible.ignored: true
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "accountNumber"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: Hub.signedIn ? Hub.kestroNumber : "未登录"
                        color: Hub.signedIn ? Theme.textPrimary : Theme.textMuted
                        font.family: Hub.signedIn ? Theme.monoFamily : Qt.application.font.family
                        font.bold: Hub.signedIn
                        font.pixelSize: Theme.fontMd
                        Accessible.role: Accessible.StaticText
                        Accessible.name: Hub.signedIn ? "岚石号 " + text : text
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: Hub.signedIn ? "团队知识库" : "登录后可加入团队库"
                        color: Theme.textMuted
                        font.pixelSize: Theme.fontXs
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                AppButton {
                    objectName: "accountButton"
                    implicitWidth: 56
                    implicitHeight: 26
                    padding: 0
                    text: Hub.signedIn ? "登出" : "登录"
                    onClicked: Hub.signedIn ? Hub.signOut() : sidebar.signInRequested()
                }
            }
        }

        ListView {
            id: libraryList
            objectName: "libraryList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: Hub.signedIn && count > 0
            clip: true
            model: Hub.libraryModel
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                id: libRow
                required property var entry
                readonly property bool current: String(entry.id) === Hub.currentLibId
                objectName: "libraryRow:" + entry.name
                width: ListView.view.width
                height: 54
                color: current ? Theme.itemSelected : rowMouse.containsMouse ? Theme.itemHover : "transparent"
                Accessible.role: Accessible.ListItem
                Accessible.name: entry.name + "，" + libMeta.text
                Rectangle {
                    visible: libRow.current
                    width: 2
                    height: parent.height
                    color: Theme.accent
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: Theme.spacingMd + 2
                    anchors.rightMargin: Theme.spacingMd
                    spacing: 3
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        elide: Text.ElideRight
                        text: libRow.entry.name
                        color: libRow.current ? Theme.textPrimary : Theme.textSecondary
                        font.bold: libRow.current
                        font.pixelSize: Theme.fontMd
                    }
                    Text {
                        id: libMeta
                        textFormat: Text.PlainText
                        width: parent.width
                        elide: Text.ElideRight
                        text: LibraryFormat.roleLabel(libRow.entry.role) + " · " + (Number(libRow.entry.members) || 0)
                              + " 人" + " · " + LibraryFormat.sizeLabel(libRow.entry.usedBytes)
                        color: Theme.textMuted
                        font.pixelSize: Theme.fontXs
                    }
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: Theme.hairline
                }
                MouseArea {
                    id: rowMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: Hub.selectLibrary(String(libRow.entry.id))
                }
            }
        }

        Text {
            objectName: "noLibrariesText"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.margins: Theme.spacingLg
            visible: Hub.signedIn && libraryList.count === 0
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            text: "还没有库。\n建一座，把团队的文件放进去共享。"
            color: Theme.textMuted
            font.pixelSize: Theme.fontSm
            lineHeight: 1.3
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            Layout.fillHeight: true
            visible: !libraryList.visible
        }
        AppButton {
            objectName: "newLibraryButton"
            Layout.fillWidth: true
            Layout.margins: Theme.spacingMd
            visible: Hub.signedIn
            variant: libraryList.count === 0 ? "primary" : "ghost"
            text: "新建共享库"
            onClicked: sidebar.newLibraryRequested()
        }
    }
}
