// The team library workspace: account and libraries on the left, the
// selected library's files, members and audit log on the right.
import QtQuick
import QtQuick.Controls

Item {
    id: page
    objectName: "libraryPage"

    function closeDialogs() {}

    Rectangle {
        anchors.fill: parent
        color: Theme.bg
    }
    Text {
        anchors.centerIn: parent
        text: Hub.signedIn ? "选择左侧的库，或新建一座" : "共享库需要登录团队服务端"
        color: Theme.textSecondary
        font.pixelSize: Theme.fontLg
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
