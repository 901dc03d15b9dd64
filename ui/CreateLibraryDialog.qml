// A new shared library: a name and an optional quota in GB.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "createLibraryDialog"

    property string errorText: ""
    // The name of the library asked for, until the Hub confirmed it; the
    // dialog closes with the list refresh that follows the confirmation.
    property string pendingName: ""
    property bool created: false

    function openFresh() {
        nameField.text = ""
        quotaField.text = ""
        dialog.errorText = ""
        dialog.pendingName = ""
        dialog.created = false
        dialog.open()
    }

    function submit() {
        const name = nameField.text.trim()
        if (name === "" || Hub.busy)
            return
        const gb = Number(quotaField.text)
        const quotaGb = quotaField.text.trim() === "" || !isFinite(gb) ? 0 : gb
        dialog.errorText = ""
        dialog.pendingName = name
        dialog.created = false
        Hub.createLibrary(name, Math.round(quotaGb * 1024))
    }

    title: "新建共享库"
    width: 420
    modal: true
    // Escape reaches a dialog only while it holds the focus.
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

    onOpened: nameField.forceActiveFocus()

    Connections {
        target: Hub
        enabled: dialog.visible
        function onFailed(text) {
            dialog.errorText = text
            dialog.pendingName = ""
        }
        function onNotice(text) {
            if (dialog.pendingName !== "" && text === "已创建库「%1」".arg(dialog.pendingName))
                dialog.created = true
        }
        function onLibrariesChanged() {
            if (dialog.created && nameField.text.trim() !== "")
                dialog.close()
        }
    }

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
    footer: Item {
        implicitHeight: footerRow.implicitHeight + Theme.spacingLg
        RowLayout {
            id: footerRow
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.rightMargin: Theme.spacingLg
            spacing: Theme.spacingSm
            AppButton {
                objectName: "libraryCreateCancel"
                text: "取消"
                onClicked: dialog.close()
            }
            AppButton {
                objectName: "libraryCreateConfirm"
                variant: "primary"
                text: "创建"
                enabled: nameField.text.trim() !== "" && !Hub.busy
                onClicked: dialog.submit()
            }
        }
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: Theme.spacingSm

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.bottomMargin: Theme.spacingXs
            wrapMode: Text.Wrap
            text: "库是团队共有的空间：成员按角色上传、下载，文件在服务端以密文存放。"
            color: Theme.textMuted
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            text: "库名称"
            color: Theme.textSecondary
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        AppTextField {
            id: nameField
            objectName: "libraryNameField"
            Layout.fillWidth: true
            placeholderText: "如：2026 年度投标资料"
            maximumLength: 64
            Accessible.name: "库名称"
            onAccepted: quotaField.forceActiveFocus()
        }
        Text {
            textFormat: Text.PlainText
            Layout.topMargin: Theme.spacingXs
            text: "容量上限（GB，留空为不限）"
            color: Theme.textSecondary
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        AppTextField {
            id: quotaField
            objectName: "libraryQuotaField"
            Layout.fillWidth: true
            placeholderText: "如 50"
            maximumLength: 6
            // Digits with an optional decimal part: half a gigabyte is a quota too.
            validator: RegularExpressionValidator { regularExpression: /[0-9]*\.?[0-9]*/ }
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            font.family: Theme.monoFamily
            Accessible.name: "容量上限（GB，留空为不限）"
            onAccepted: dialog.submit()
        }
        Text {
            objectName: "libraryCreateError"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            visible: dialog.errorText !== ""
            wrapMode: Text.Wrap
            text: dialog.errorText
            color: Theme.danger
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
}
