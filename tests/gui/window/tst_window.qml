// The main window as a person sees it: theme, shared controls, the view
// switch, the transfer records page, the status light and the window's
// dialogs, over a real bridge on a seeded data root.
import QtQuick
import QtQuick.Controls
import QtTest
import Kestro
import "../shared"

Item {
    id: root
    width: 420
    height: 200

    Main { id: win }

    Row {
        AppButton { id: disabledPrimary; variant: "primary"; text: "保存"; enabled: false }
        AppButton { id: enabledPrimary; variant: "primary"; text: "保存" }
        AppTextField { id: readOnlyField; readOnly: true; text: "192.168.1.20:47811"; width: 160 }
        Avatar { id: ann; name: " ann " }
        Avatar { id: nameless; name: "" }
        Avatar { id: x; name: "x" }
        Avatar { id: seededA; name: "Alice"; seed: "00112233445566778899aabbccddeeff" }
        Avatar { id: seededB; name: "Zed"; seed: "00112233445566778899aabbccddeeff" }
    }

    // The status light's look at the moment its core turns to the busy
    // colour: a short transfer may be over before a poll would see it.
    property var busyLook: null
    Connections {
        id: lightWatch
        target: null
        function onColorChanged() {
            const core = lightWatch.target
            if (root.busyLook === null && Kestro.busy && Qt.colorEqual(core.color, Theme.warning))
                root.busyLook = { width: core.width, halo: findChildHalo().visible }
        }
        function findChildHalo() { return testCase.findChild(win.contentItem.parent, "statusHalo") }
    }

    SignalSpy { id: hubFailures; target: Hub; signalName: "failed" }

    // A tray as the window uses one, where the test platform has none.
    QtObject {
        id: trayDouble
        property bool supportsMessages: true
        function showMessage(title, body) {}
    }

    GuiTestCase {
        id: testCase
        name: "Window"
        when: windowShown

        function item(name) {
            const found = findChild(win.contentItem.parent, name)
            verify(found !== null, "no item named " + name)
            return found
        }
        function sameColor(actual, expected, what) {
            verify(Qt.colorEqual(actual, expected), what + ": " + actual + " is not " + expected)
        }
        function openView(index) {
            click(item("viewSegment" + index))
            compare(win.currentView, index)
        }
        function rowFor(text) {
            const rows = item("transferRows")
            rows.forceLayout()
            for (let i = 0; i < rows.count; ++i) {
                rows.positionViewAtIndex(i, ListView.Contain)
                rows.forceLayout()
                const row = rows.itemAtIndex(i)
                if (row && findChild(row, "contentCell").text === text)
                    return row
            }
            return null
        }

        function init() {
            Theme.mode = 1
            win.closeDialogs()
            // Offscreen there is no tray; a case may have put a stand-in here.
            win.tray = null
        }

        function test_themeSwitchRecoloursWithoutReopening() {
            openView(1)
            const ghost = item("directSendButton")
            compare(ghost.variant, "ghost")
            sameColor(win.color, "#eff2f7", "light window")
            sameColor(ghost.background.border.color, "#d8dfe9", "light ghost border")
            Theme.mode = 2
            sameColor(win.color, "#0e1116", "dark window")
            sameColor(ghost.background.border.color, "#262e3a", "dark ghost border")
            verify(item("directSendButton") === ghost, "the page was rebuilt")
            // The options dialog's radio buttons switch the same theme.
            win.closeDialogs()
            const options = item("optionsDialog")
            options.open()
            tryCompare(options, "opened", true)
            click(item("themeRadio1"))
            compare(Theme.mode, 1)
            sameColor(win.color, "#eff2f7", "light again")
            options.close()
        }

        function test_disabledPrimaryButton() {
            sameColor(disabledPrimary.background.color, Theme.surfaceAlt, "disabled fill")
            sameColor(disabledPrimary.faceColor, Theme.textMuted, "disabled text")
            sameColor(disabledPrimary.background.border.color, Theme.border, "disabled border")
            verify(!findChild(disabledPrimary, "bottomLine").visible, "a disabled primary has no bottom line")
            sameColor(enabledPrimary.background.color, Theme.accent, "enabled fill")
            sameColor(enabledPrimary.faceColor, Theme.textOnAccent, "enabled text")
            verify(findChild(enabledPrimary, "bottomLine").visible, "an enabled primary has its bottom line")
        }

        function test_readOnlyFieldStillShowsFocus() {
            const fill = findChild(readOnlyField, "readOnlyFill")
            verify(fill.visible)
            sameColor(fill.color, Theme.surfaceAlt, "read-only fill")
            sameColor(readOnlyField.background.border.color, Theme.border, "unfocused border")
            root.Window.window.requestActivate()
            tryCompare(root.Window.window, "active", true)
            click(readOnlyField)
            tryCompare(readOnlyField, "activeFocus", true)
            sameColor(readOnlyField.background.border.color, Theme.accent, "focused border")
            readOnlyField.readOnly = false
            verify(!fill.visible, "an editable field has no read-only fill")
            readOnlyField.readOnly = true
        }

        function test_avatarLettersAndColours() {
            compare(findChild(ann, "avatarLetter").text, "A")
            compare(findChild(nameless, "avatarLetter").text, "?")
            // "x": h = (7 * 31 + 120) % 100003 = 337, and 337 % 6 = 1.
            sameColor(x.color, "#cddcf0", "light colour 1")
            Theme.mode = 2
            sameColor(x.color, "#3d5a80", "dark colour 1")
            Theme.mode = 1
            sameColor(seededA.color, seededB.color, "same seed")
            const before = seededA.color
            seededA.name = "Bob"
            sameColor(seededA.color, before, "renaming keeps the colour")
            compare(findChild(seededA, "avatarLetter").text, "B")
        }

        function test_transferRecords() {
            openView(1)
            verify(!item("emptyText").visible, "rows exist, no empty text")
            // Files of conversations are not the page's to clear: with no
            // record of this session there is nothing for it to do.
            if (!Kestro.hasSessionRecords)
                compare(item("clearNoticesButton").enabled, false)
            Kestro.sendText("只在本机记下的一句")
            verify(item("clearNoticesButton").enabled)
            const expected = Fixture.expectedRows
            for (const text in expected) {
                const row = rowFor(text)
                verify(row !== null, "no row for " + text)
                const want = expected[text]
                const time = findChild(row, "timeCell")
                compare(time.text, want.time, text)
                // A full date fits its column and stops before the state.
                verify(time.contentWidth <= time.width, "time cut: " + time.text)
                verify(time.x + time.width <= findChild(row, "stateCell").x, "time runs into the state")
                compare(findChild(row, "directionCell").text, want.direction, text)
                compare(findChild(row, "stateCell").text, want.state, text)
                const direction = findChild(row, "directionCell")
                sameColor(direction.color, want.direction === "发送" ? Theme.accent : Theme.success, text)
                sameColor(findChild(row, "stateCell").color,
                          want.state === "失败" ? Theme.danger : Theme.textMuted, text)
            }
            verify(rowFor("不是文件") === null, "a text message is not a transfer record")

            // "清空提示" drops the session's own records, never the files.
            click(item("clearNoticesButton"))
            compare(item("clearNoticesButton").enabled, false)
            for (const text in expected)
                verify(rowFor(text) !== null, "cleared away " + text)
            const rows = item("transferRows")
            for (let i = 0; i < rows.count; ++i) {
                rows.positionViewAtIndex(i, ListView.Contain)
                rows.forceLayout()
                compare(findChild(rows.itemAtIndex(i), "directionCell").text === "系统", false)
            }
        }

        // Two failures of the library client in a row: the strip shows the
        // error and stays 3.2 s counted from the second one.
        function test_libraryFailuresShowInTheStrip() {
            if (!Fixture.inNetns)
                skip("opens sockets: run under scripts/netns-run")
            const strip = item("floatingStrip")
            compare(strip.visible, false)
            Hub.serverUrl = "http://127.0.0.1:9"   // nothing listens there
            hubFailures.clear()
            Hub.signIn("12345678", "not-the-password")
            tryCompare(hubFailures, "count", 1, 10000)
            tryCompare(strip, "opacity", 1)
            verify(strip.visible)
            compare(strip.message, hubFailures.signalArguments[0][0])
            sameColor(strip.color, Theme.dangerSoft, "error fill")
            sameColor(strip.border.color, Theme.danger, "error border")
            wait(2000)
            Hub.signIn("12345678", "not-the-password")
            tryCompare(hubFailures, "count", 2, 10000)
            wait(2000)   // 4 s after the first, 2 s after the second
            compare(strip.opacity, 1)
            tryCompare(strip, "opacity", 0, 3000)
            verify(!strip.visible)
        }

        // Sends through the send-by-address dialog as a person would: the
        // address typed over whatever the field held, the picker's files.
        function sendByAddress(address, fileUrl) {
            openView(1)
            click(item("directSendButton"))
            const direct = item("sendByAddressDialog")
            tryCompare(direct, "opened", true)
            const field = findChild(direct.contentItem, "directAddressField")
            // Keys go to the active window: the main window, as for a person.
            win.requestActivate()
            tryCompare(win, "active", true)
            click(field)
            tryCompare(field, "activeFocus", true)
            keyClick(Qt.Key_A, Qt.ControlModifier)
            for (const c of address)
                keyClick(c)
            compare(field.text, address)
            direct.picked = [fileUrl]   // what the file picker hands over
            compare(findChild(direct.contentItem, "directPickedText").text, "已选 1 个文件")
            click(findChild(direct.contentItem, "directSendConfirm"))
            tryCompare(direct, "visible", false)
        }

        // The comparison dialog's buttons are placed when it first renders.
        function clickWhenPlaced(button, other) {
            tryVerify(() => {
                const a = button.mapToItem(null, 0, 0).x
                const b = other.mapToItem(null, 0, 0).x
                return button.width > 0 && other.width > 0 && (a + button.width <= b || b + other.width <= a)
            }, 5000, "the buttons overlap")
            waitForRendering(button)
            click(button)
        }

        function test_refusedCodeRaisesTheAlarm() {
            if (!Fixture.inNetns)
                skip("opens sockets: run under scripts/netns-run")
            const friends = Kestro.friends.length
            verify(Fixture.startPeer(1))
            sendByAddress(Fixture.secondPeerAddress, Fixture.makeFile("small.bin", 1))
            const sas = item("sasDialog")
            tryCompare(sas, "opened", true, 20000)
            clickWhenPlaced(item("sasMismatch"), item("sasMatch"))
            const alarm = item("alarmDialog")
            tryCompare(alarm, "opened", true, 5000)
            verify(!sas.visible)
            const message = item("alarmMessage")
            verify(message.text.length > 0)
            sameColor(message.color, Theme.danger, "alarm text")
            click(item("alarmDismiss"))
            tryCompare(alarm, "visible", false)
            compare(Kestro.friends.length, friends)
            Fixture.stopPeer(1)
        }

        function test_sendFileWithoutConversationShowsConversations() {
            compare(Kestro.activePeer, "")
            openView(1)
            click(item("sendFileButton"))
            compare(win.currentView, 0)
            compare(item("pages").currentIndex, 0)
            verify(!item("sendByAddressDialog").visible)
            // The menu action's shortcut does the same.
            openView(1)
            win.requestActivate()
            tryCompare(win, "active", true)
            keySequence(StandardKey.Open)
            compare(win.currentView, 0)
            verify(!item("sendByAddressDialog").visible)
        }

        // The three views from the keyboard, whatever view is open.
        function test_viewShortcuts() {
            win.requestActivate()
            tryCompare(win, "active", true)
            keySequence("Ctrl+2")
            compare(win.currentView, 1)
            keySequence("Ctrl+3")
            compare(win.currentView, 2)
            keySequence("Ctrl+1")
            compare(win.currentView, 0)
        }

        function test_optionsRefuseSystemDrive() {
            const options = item("optionsDialog")
            options.open()
            tryCompare(options, "opened", true)
            const root = Kestro.dataRoot
            const device = Kestro.deviceId
            options.chooseDataRoot("file:///C:/Users/x/Data")
            const refused = item("dataRootRejectedDialog")
            tryCompare(refused, "opened", true)
            compare(options.rejectMessage, "该目录不可用：Kestro 禁止把接收文件与去重索引放在系统盘。")
            compare(Kestro.dataRoot, root)
            compare(Kestro.deviceId, device)
            verify(Kestro.ready)
            click(item("rejectDismiss"))
            tryCompare(refused, "visible", false)
            options.close()
        }

        // A folder whose name needs escaping in a URL reaches the engine as the
        // folder itself; the engine is replaced and then put back.
        // The change runs off the window's thread: the window answers
        // meanwhile, and the engine in use keeps working.
        function test_optionsSwitchDataRoot() {
            const options = item("optionsDialog")
            options.open()
            tryCompare(options, "opened", true)
            const before = Kestro.dataRoot
            options.chooseDataRoot(Fixture.folderUrl("新 数据"))
            tryVerify(() => Kestro.dataRoot.endsWith("/新 数据"), 10000, Kestro.dataRoot)
            tryCompare(Kestro, "changingDataRoot", false)
            verify(Kestro.ready)
            verify(!item("dataRootRejectedDialog").visible)
            compare(item("dataRootError").visible, false)

            // A root the engine cannot use (a file, not a folder) leaves the
            // one in use working and says why in the dialog.
            const deviceBefore = Kestro.deviceId
            const rootNow = Kestro.dataRoot
            options.chooseDataRoot(Fixture.fileUrl("不是目录"))
            tryVerify(() => item("dataRootError").text !== "", 10000)
            tryCompare(Kestro, "changingDataRoot", false)
            compare(Kestro.dataRoot, rootNow)
            compare(Kestro.deviceId, deviceBefore)
            verify(Kestro.ready)

            options.chooseDataRoot("file://" + encodeURI(before))
            tryCompare(Kestro, "dataRoot", before, 10000)
            options.close()
        }

        // Keys go to the window the person looks at. Its "active" may still
        // say true while the test's own window holds the keys: what counts
        // is that something in it has the focus.
        function activateWindow() {
            win.requestActivate()
            tryVerify(() => win.activeFocusItem !== null, 5000, "the window never takes the keys")
        }

        // A dialog of the window or of one of its pages: those of the
        // pages hang under the page, not under the window's root item.
        function dialogNamed(name) {
            for (const from of [win.contentItem.parent, win, item("libraryPage")]) {
                const found = findChild(from, name)
                if (found !== null)
                    return found
            }
            fail("no dialog named " + name)
        }

        // Escape closes every dialog that has a way out, as its cancel or
        // close button would; the comparison code and a friend request wait
        // for an answer and stay. A dialog opened over another one closes
        // alone.
        function test_escapeClosesDialogs_data() {
            return [
                { tag: "send by address", name: "sendByAddressDialog" },
                { tag: "options", name: "optionsDialog" },
                { tag: "refused data root over the options", name: "dataRootRejectedDialog", over: "optionsDialog" },
                { tag: "about", name: "aboutDialog" },
                { tag: "security alarm", name: "alarmDialog" },
                { tag: "close while receiving", name: "closeChoiceDialog" },
                { tag: "quit during a transfer", name: "busyQuitDialog" },
                { tag: "add friend", name: "addFriendDialog" },
                { tag: "my profile", name: "myProfileDialog" },
                { tag: "friend's profile", name: "peerInfoDialog", conversation: true },
                { tag: "remove friend", name: "removeConfirm", conversation: true },
                { tag: "sign in to the Hub", name: "accountDialog", view: 2 },
                { tag: "new library", name: "createLibraryDialog", view: 2 },
                { tag: "add member", name: "addMemberDialog", view: 2 },
                { tag: "comparison code", name: "sasDialog", stays: true },
                { tag: "friend request", name: "friendRequestDialog", stays: true },
            ]
        }
        function test_escapeClosesDialogs(data) {
            win.currentView = data.view !== undefined ? data.view : 0
            if (data.conversation)
                Kestro.openChat(Kestro.friends[0].device_id)
            activateWindow()
            const dialog = dialogNamed(data.name)
            let under = null
            if (data.over) {
                under = dialogNamed(data.over)
                under.open()
                tryCompare(under, "opened", true)
                under.chooseDataRoot("file:///C:/Users/x/Data")
            } else {
                dialog.open()
            }
            tryCompare(dialog, "opened", true)
            keyClick(Qt.Key_Escape)
            if (data.stays) {
                compare(dialog.opened, true, "it waits for an answer")
                dialog.close()
            }
            tryCompare(dialog, "visible", false)
            if (under) {
                compare(under.opened, true, "the dialog below stays")
                keyClick(Qt.Key_Escape)
                tryCompare(under, "visible", false)
            }
            if (data.conversation)
                Kestro.openChat("")
            win.currentView = 0
        }

        // Closing the window while it receives asks the first time whether
        // to keep receiving in the tray; the answer is remembered when the
        // person says so, and the options change it. Escape keeps the window.
        function test_closeWhileReceivingAsksOnce() {
            if (!Fixture.inNetns)
                skip("listens on a socket: run under scripts/netns-run")
            const ask = item("closeChoiceDialog")
            const remember = item("rememberCloseChoice")
            win.tray = trayDouble
            Memory.closeAction = 0
            if (!Kestro.receiving)
                Kestro.startReceiving(47811)
            tryCompare(Kestro, "receiving", true, 5000)
            activateWindow()

            win.close()
            tryCompare(ask, "opened", true)
            verify(win.visible, "the window stays while the person decides")
            keyClick(Qt.Key_Escape)
            tryCompare(ask, "visible", false)
            verify(win.visible)
            compare(Memory.closeAction, 0)

            // Into the tray this once: the next close asks again.
            win.close()
            tryCompare(ask, "opened", true)
            if (remember.checked)
                click(remember)
            click(item("closeChoiceTray"))
            tryCompare(win, "visible", false)
            verify(Kestro.receiving, "it goes on receiving")
            compare(Memory.closeAction, 0)
            win.show()
            activateWindow()

            // Into the tray, remembered: closing no longer asks.
            win.close()
            tryCompare(ask, "opened", true)
            if (!remember.checked)
                click(remember)
            click(item("closeChoiceTray"))
            tryCompare(win, "visible", false)
            compare(Memory.closeAction, 1)
            win.show()
            activateWindow()
            win.close()
            tryCompare(win, "visible", false)
            verify(!ask.visible, "a remembered answer is not asked again")
            win.show()
            activateWindow()

            // The options give the question back.
            const options = item("optionsDialog")
            options.open()
            tryCompare(options, "opened", true)
            verify(item("closeActionRadio1").checked)
            click(item("closeActionRadio0"))
            compare(Memory.closeAction, 0)
            options.close()
            tryCompare(options, "visible", false)
            win.close()
            tryCompare(ask, "opened", true)
            ask.close()
            tryCompare(ask, "visible", false)
            verify(win.visible)
        }

        function test_statusLightAndComparisonCode() {
            if (!Fixture.inNetns)
                skip("opens sockets: run under scripts/netns-run")
            const core = item("statusCore")
            const halo = item("statusHalo")
            if (Kestro.receiving)
                click(item("receiveButton"))
            tryCompare(Kestro, "receiving", false)
            compare(core.width, 6)
            verify(!halo.visible)
            sameColor(core.color, Theme.textMuted, "idle core")
            compare(item("receiveLabel").text, "接收已关闭")

            click(item("receiveButton"))
            tryCompare(Kestro, "receiving", true, 5000)
            compare(core.width, 7)
            verify(halo.visible)
            sameColor(core.color, Theme.accent, "receiving core")
            compare(item("receiveLabel").text, "接收已开启")

            // Busy: send a large file to a new address from the transfer view;
            // the comparison code interrupts whatever view is open.
            verify(Fixture.startPeer())
            sendByAddress(Fixture.peerAddress, Fixture.makeFile("big.bin", 160))
            const sas = item("sasDialog")
            tryCompare(sas, "opened", true, 20000)
            compare(win.currentView, 1)
            verify(/^\d{3} \d{3}$/.test(item("sasCode").text), item("sasCode").text)
            lightWatch.target = core
            clickWhenPlaced(item("sasMatch"), item("sasMismatch"))
            tryVerify(() => root.busyLook !== null, 30000, "never busy")
            compare(root.busyLook.width, 7)
            verify(root.busyLook.halo, "busy shows the halo")
            // Closing the window during the transfer asks before cutting it.
            const ask = item("busyQuitDialog")
            win.close()
            if (!ask.visible) {
                // The transfer ended first: the window closed as it should.
                win.show()
            } else {
                tryCompare(ask, "opened", true)
                verify(win.visible, "the window stays while the person decides")
                verify(item("busyQuitText").text.indexOf("从中断处继续") >= 0)
                click(item("busyQuitCancel"))
                tryCompare(ask, "visible", false)
            }
            tryCompare(Kestro, "busy", false, 60000)
            sameColor(core.color, Theme.accent, "receiving again after the transfer")
            Fixture.stopPeer()
        }
    }
}
