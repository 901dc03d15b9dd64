// The selected library's files, a row each with download and delete, and the area files are dropped on.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: tab
    objectName: "filesTab"

    // Files dropped here by someone who may write to the library.
    signal filesDropped(var urls)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 30
            color: Theme.surfaceAlt
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: Theme.spacingLg
                anchors.rightMargin: Theme.spacingLg
                spacing: Theme.spacingSm
                Repeater {
                    model: [["名称", -1, Text.AlignLeft], ["大小", 90, Text.AlignRight],
                            ["入库时间", 140, Text.AlignLeft], ["上传者", 130, Text.AlignLeft],
                            ["", 96, Text.AlignLeft]]
                    delegate: Text {
                        textFormat: Text.PlainText
                        required property var modelData
                        Layout.fillWidth: modelData[1] < 0
                        Layout.preferredWidth: modelData[1] < 0 ? -1 : modelData[1]
                        horizontalAlignment: modelData[2]
                        text: modelData[0]
                        color: Theme.textSecondary
                        font.pixelSize: Theme.fontXs
                        font.bold: true
                        Accessible.role: Accessible.ColumnHeader
                        Accessible.name: text
                    }
                }
            }
        }
        ListView {
            id: fileList
            objectName: "fileList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: Hub.fileModel
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                id: fileRow
                required property var entry
                objectName: "fileRow:" + entry.name
                width: ListView.view.width
                height: 42
                color: fileHover.hovered ? Theme.itemHover : "transparent"
                Accessible.role: Accessible.Row
                Accessible.name: entry.name
                HoverHandler { id: fileHover }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: Theme.spacingLg
                    anchors.rightMargin: Theme.spacingLg
                    spacing: Theme.spacingSm
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        elide: Text.ElideMiddle
                        text: fileRow.entry.name
                        color: Theme.textPrimary
                        font.pixelSize: Theme.fontMd
                        Accessible.role: Accessible.Cell
                        Accessible.name: text
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 90
                        horizontalAlignment: Text.AlignRight
                        text: LibraryFormat.sizeLabel(fileRow.entry.size)
                        color: Theme.textSecondary
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontSm
                        Accessible.role: Accessible.Cell
                        Accessible.name: text
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 140
                        text: LibraryFormat.timeLabel(fileRow.entry.createdAt)
                        color: Theme.textSecondary
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontSm
                        Accessible.role: Accessible.Cell
                        Accessible.name: text
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 130
                        elide: Text.ElideRight
                        text: fileRow.entry.owner !== undefined ? String(fileRow.entry.owner) : ""
                        color: Theme.textSecondary
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontSm
                        Accessible.role: Accessible.Cell
                        Accessible.name: text
                    }
                    Row {
                        Layout.preferredWidth: 96
                        spacing: Theme.spacingXs
                        AppButton {
                            objectName: "downloadButton"
                            variant: "link"
                            implicitWidth: 44
                            implicitHeight: 26
                            padding: 4
                            text: "下载"
                            onClicked: Hub.downloadFile(String(fileRow.entry.id), "")
                        }
                        AppButton {
                            objectName: "deleteButton"
                            variant: "danger"
                            visible: Hub.writable
                            implicitWidth: 44
                            implicitHeight: 26
                            padding: 4
                            text: "删除"
                            onClicked: Hub.deleteFile(String(fileRow.entry.id))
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
    Text {
        objectName: "filesEmptyText"
        textFormat: Text.PlainText
        visible: fileList.count === 0 && !Hub.busy
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * Theme.spacingXl, 420)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: Hub.writable ? "库还是空的。拖文件进来，或点右上角「上传文件」。"
                           : "库还是空的。你在本库是只读角色，等管理员上传。"
        color: Theme.textMuted
        font.pixelSize: Theme.fontMd
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // Files dropped here go into this library when the user may write.
    DropArea {
        id: fileDrop
        objectName: "fileDropArea"
        anchors.fill: parent
        onEntered: drag => drag.accepted = Hub.writable && drag.hasUrls
        onDropped: drop => {
            if (!Hub.writable || !drop.hasUrls)
                return
            tab.filesDropped(drop.urls)
            drop.acceptProposedAction()
        }
    }
    Rectangle {
        objectName: "dropOverlay"
        anchors.fill: parent
        visible: fileDrop.containsDrag && Hub.writable
        color: Theme.accentGlow
        border.color: Theme.accentLine
        border.width: 2
    }
}
