// Options: the data root (changed only to an acceptable folder, which
// replaces the engine) and the appearance.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "optionsDialog"

    property string rejectMessage: ""
    // Why the last change of the data root failed; the old root stays in use.
    property string errorText: ""
    property bool changing: false
    Connections {
        target: Kestro
        enabled: dialog.changing
        function onErrorOccurred(message) { dialog.errorText = message }
        function onDataRootChangeFinished() { dialog.changing = false }
    }
    onAboutToShow: errorText = ""

    // The bridge reads the picked folder's URL as the path it names (a
    // drive's URL as that drive on every system).
    function chooseDataRoot(url) {
        const folder = String(url)
        if (!Kestro.isAcceptableDataRoot(folder)) {
            rejectMessage = "该目录不可用：Kestro 禁止把接收文件与去重索引放在系统盘。"
            rejectDialog.open()
            return
        }
        // The bridge opens the new root off the window's thread and keeps the
        // old one working if the new one fails; listening resumes by itself.
        errorText = ""
        changing = true
        Kestro.changeDataRoot(folder)
    }

    title: "选项"
    width: 520
    modal: true
    // Escape reaches a dialog only while it holds the focus.
    focus: true
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

    background: Rectangle {
        color: Theme.surface
        border.color: Theme.border
        radius: Theme.radiusMd
    }
    header: Label {
        text: dialog.title
        padding: Theme.spacingLg
        bottomPadding: 0
        color: Theme.textPrimary
        font.pixelSize: Theme.fontLg
        font.bold: true
        Accessible.role: Accessible.TitleBar
        Accessible.name: text
    }

    ColumnLayout {
        width: parent.width
        spacing: Theme.spacingMd

        SectionPanel {
            Layout.fillWidth: true
            title: "数据目录"

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: Theme.spacingSm

                Text {
                    objectName: "dataRootText"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: Kestro.dataRoot
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontSm
                    wrapMode: Text.WrapAnywhere
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingSm
                    Text {
                        textFormat: Text.PlainText
                        text: "接收文件与去重索引存放于此，不能位于系统盘。"
                        color: Theme.textMuted
                        font.pixelSize: Theme.fontSm
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Item { Layout.fillWidth: true }
                    BusyIndicator {
                        objectName: "dataRootBusy"
                        visible: Kestro.changingDataRoot
                        running: visible
                        implicitWidth: 24
                        implicitHeight: 24
                        Accessible.name: "正在切换数据目录"
                    }
                    AppButton {
                        objectName: "changeDataRootButton"
                        text: Kestro.changingDataRoot ? "正在切换…" : "更改…"
                        enabled: !Kestro.changingDataRoot
                        onClicked: folderPicker.open()
                    }
                }
                ErrorLine {
                    objectName: "dataRootError"
                    Layout.fillWidth: true
                    text: dialog.errorText
                }
            }
        }

        SectionPanel {
            Layout.fillWidth: true
            title: "外观"

            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: Theme.spacingLg
                Repeater {
                    model: ["跟随系统", "明亮", "暗黑"]
                    delegate: RadioButton {
                        required property string modelData
                        required property int index
                        objectName: "themeRadio" + index
                        text: modelData
                        font.pixelSize: Theme.fontSm
                        checked: Theme.mode === index
                        onToggled: Theme.mode = index
                    }
                }
            }
        }

        // What closing the window does while receiving (the program asks the
        // first time and remembers the answer here).
        SectionPanel {
            objectName: "closeActionPanel"
            Layout.fillWidth: true
            visible: typeof Memory !== "undefined"
            title: "关闭窗口时"

            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: Theme.spacingLg
                Repeater {
                    model: ["每次询问", "留在托盘继续接收", "退出程序"]
                    delegate: RadioButton {
                        required property string modelData
                        required property int index
                        objectName: "closeActionRadio" + index
                        text: modelData
                        font.pixelSize: Theme.fontSm
                        checked: typeof Memory !== "undefined" && Memory.closeAction === index
                        onToggled: Memory.closeAction = index
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        // Buttons keep their own widths: stretched ones are laid out before
        // they are stretched and overlap on the first frame.
        alignment: Qt.AlignRight
        background: null
        padding: Theme.spacingLg
        topPadding: 0
        AppButton {
            variant: "primary"
            text: "关闭"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    FolderDialog {
        id: folderPicker
        title: "选择数据目录（请避开系统盘）"
        onAccepted: dialog.chooseDataRoot(selectedFolder)
    }

    Dialog {
        id: rejectDialog
        objectName: "dataRootRejectedDialog"
        // Beside the options dialog in the window, not inside it.
        parent: dialog.parent
        anchors.centerIn: parent
        title: "目录不可用"
        width: 420
        modal: true
        // Escape reaches a dialog only while it holds the focus.
        focus: true
        padding: Theme.spacingLg
        topPadding: Theme.spacingMd

        background: Rectangle {
            color: Theme.surface
            border.color: Theme.border
            radius: Theme.radiusMd
        }
        header: Label {
            text: rejectDialog.title
            padding: Theme.spacingLg
            bottomPadding: 0
            color: Theme.textPrimary
            font.pixelSize: Theme.fontLg
            font.bold: true
            Accessible.role: Accessible.TitleBar
            Accessible.name: text
        }

        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: dialog.rejectMessage
            color: Theme.danger
            font.pixelSize: Theme.fontSm
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        footer: DialogButtonBox {
            // Buttons keep their own widths: stretched ones are laid out before
            // they are stretched and overlap on the first frame.
            alignment: Qt.AlignRight
            background: null
            padding: Theme.spacingLg
            topPadding: 0
            AppButton {
                objectName: "rejectDismiss"
                variant: "primary"
                text: "我知道了"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
