# Read by ctest after the end-to-end tests are discovered. The real agent
# CLIs of the test peers (a Node bundle of tens of megabytes each) take
# seconds of CPU to start, and the server gives an agent 30 s to answer
# `initialize`: on a loaded machine several of them starting beside each
# other can run past it. Each such test counts as three of ctest's jobs. A
# value-parameterised test is named as ctest discovers it, with its printed
# parameter.
foreach(_heavy IN ITEMS OfflineAgents.GeminiCliInAcpModeEndsTheTurnWithAnError
                        OfflineAgents.ClaudeCodeAcpEndsTheTurnWithAnError
                        McpAgentConfigs.ImportedAgentServersStartAsTheirAgentStartsThem
                        ClaudeCodeAcp.ThreeTurnsOnOneProcessWithAPermittedWriteToolCall
                        ClaudeCodeAcp.AFirstTurnCutShortByAKillOrARestartIsFollowedByAnAnsweredTurn
                        ClaudeCodeAcp.TheModeShownIsTheAgentsAndDecidesWhetherAWriteIsAsked
                        ClaudeCodeAcp.AToolCallAskedAboutWhenItsTurnIsCutShortEndsAsFailed
                        ClaudeCodeAcp.AModelSwitchLastsThroughAKillBetweenTurnsAndARestart
                        ClaudeCodeAcp.ASessionTheCliRemovedIsAnsweredInANewSessionWithTheTip
                        ClaudeProjectSettings.ARefusedFolderRunsNoneOfItsSettingsThroughARestart
                        ClaudeProjectSettings.ATrustedFolderRunsItsHooksServersAndAllowedToolsFromThenOn
                        ClaudeProjectSettings.AnEnvironmentSettingSendsNothingElsewhereUntilTheFolderIsTrusted
                        ClaudeProjectPaths.TheLookAlikeFolderClaudeCodeWouldReadRunsNothingAttendedOrNot
                        ClaudeProjectPaths.AFolderItsGroupsOtherMembersMayWriteIsNeverTrustedAndAPrivateOneAsks
                        ClaudeCodeAcp.ABackgroundProcessOfAToolEndsWithTheServerOrAtItsNextStart
                        TeamRealAgents.AGeminiSlotKilledInItsFirstTurnAnswersItsNextMessage
                        TeamRealAgents.AGeminiKeyTheApiRefusesIsShownAsTheProvidersCredentialsFailure
                        TeamRealAgents.AGeminiSlotInAnUntrustedFolderSaysWhyAndTheRunDoesNotCountIt
                        TeamRealAgents.ACodexCustomSlotRunsInItsFullAccessMode
                        TeamRealAgents.AGeminiTeammateInItsDefaultModeHasItsTeamToolQuestionsApproved
                        "Registered/TwoGeminiMates.InTheServersFolderWorkAndKeepTheirSessionsThroughARestart/AsTheBuiltInRow  # GetParam() = false"
                        "Registered/TwoGeminiMates.InTheServersFolderWorkAndKeepTheirSessionsThroughARestart/AsACustomAgent  # GetParam() = true"
                        "Registered/GeminiNeighbours.TwoWarmedUpConversationsOnOneFolderKeepTheirOwnSessionsThroughARestart/AsTheBuiltInRow  # GetParam() = false"
                        "Registered/GeminiNeighbours.TwoWarmedUpConversationsOnOneFolderKeepTheirOwnSessionsThroughARestart/AsACustomAgent  # GetParam() = true"
                        TeamRealAgents.AClaudeCodeLeadsTwoCustomGeminiMatesWhoKeepTheirOwnTurnsThroughARestart
                        TeamRealAgents.RemovingAWorkingClaudeTeammateEndsItsTurnAndTheRunCompletes
                        "Cli/CutShortWrite.EndsAsFailedWhenItsQuestionIsOpen/GeminiCli  # GetParam() = 4-byte object <02-00 00-00>"
                        "Cli/CutShortWrite.EndsAsFailedWhenItsQuestionIsOpen/Codex  # GetParam() = 4-byte object <01-00 00-00>"
                        "Cli/RefusedModel.StaysGoneForTheNextMessagesAndThroughARestart/ClaudeCode  # GetParam() = 4-byte object <00-00 00-00>"
                        "Cli/RefusedModel.StaysGoneForTheNextMessagesAndThroughARestart/Codex  # GetParam() = 4-byte object <01-00 00-00>"
                        "Cli/RefusedModel.StaysGoneForTheNextMessagesAndThroughARestart/GeminiCli  # GetParam() = 4-byte object <02-00 00-00>"
                        "Cli/RefusedModel.CanBeLeftForTheFirstModelAsSoonAsItsTurnSaysItEnded/ClaudeCode  # GetParam() = 4-byte object <00-00 00-00>"
                        "Cli/RefusedModel.CanBeLeftForTheFirstModelAsSoonAsItsTurnSaysItEnded/Codex  # GetParam() = 4-byte object <01-00 00-00>"
                        "Cli/RefusedModel.CanBeLeftForTheFirstModelAsSoonAsItsTurnSaysItEnded/GeminiCli  # GetParam() = 4-byte object <02-00 00-00>"
                        ChosenModeLasts.ClaudeCodeInAcceptEditsSwitchedTo
                        ChosenModeLasts.ClaudeCodeInBypassPermissionsFromTheStart
                        ChosenModeLasts.GeminiCliInAutoEditSwitchedTo
                        ChosenModeLasts.GeminiCliInYoloFromTheStart
                        ChosenModeLasts.CodexInFullAccessFromTheStart
                        ChosenModeLasts.CodexInReadOnlySwitchedToStillAsks
                        MixedTeam.AClaudeCodeLeadDispatchesToCodexAndGeminiWhoAnswerThroughTheTeam
                        MixedTeam.ACodexLeadDispatchesToClaudeCodeAndGeminiWhoAnswerThroughTheTeam
                        MixedTeam.AGeminiLeadDispatchesToClaudeCodeAndCodexWhoAnswerThroughTheTeam
                        BusyLead.AClaudeCodeLeadOfFiveEndsItsRunOnceEveryAnswerIsRead
                        BusyLead.ACodexLeadOfFiveEndsItsRunOnceEveryAnswerIsRead
                        BusyLead.AGeminiLeadOfFiveEndsItsRunOnceEveryAnswerIsRead
                        BusyLead.AClaudeCodeLeadOfTenEndsItsRunOnceEveryAnswerIsRead
                        BusyLead.ACodexLeadOfTenEndsItsRunOnceEveryAnswerIsRead
                        BusyLead.AGeminiLeadOfTenEndsItsRunOnceEveryAnswerIsRead)
  set_tests_properties("${_heavy}" PROPERTIES PROCESSORS 3)
endforeach()
# A thousand WebSocket clients beside several streaming agents keep a few
# cores busy for half a minute.
set_tests_properties(WsSaturation.EveryClientGetsTheEndOfEveryTurn PROPERTIES PROCESSORS 3)
