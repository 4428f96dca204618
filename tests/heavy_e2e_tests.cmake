# Read by ctest after the end-to-end tests are discovered. The real agent
# CLIs of the test peers (a Node bundle of tens of megabytes each) take
# seconds of CPU to start, and the server gives an agent 30 s to answer
# `initialize`: on a loaded machine several of them starting beside each
# other can run past it. Each such test counts as three of ctest's jobs.
foreach(_heavy IN ITEMS OfflineAgents.GeminiCliInAcpModeEndsTheTurnWithAnError
                        OfflineAgents.ClaudeCodeAcpEndsTheTurnWithAnError
                        McpAgentConfigs.ImportedAgentServersStartAsTheirAgentStartsThem
                        ClaudeCodeAcp.ThreeTurnsOnOneProcessWithAPermittedWriteToolCall
                        ClaudeCodeAcp.AFirstTurnCutShortByAKillOrARestartIsFollowedByAnAnsweredTurn
                        ClaudeCodeAcp.TheModeShownIsTheAgentsAndDecidesWhetherAWriteIsAsked
                        ClaudeCodeAcp.AToolCallAskedAboutWhenItsTurnIsCutShortEndsAsFailed
                        ClaudeCodeAcp.AModelSwitchLastsThroughAKillBetweenTurnsAndARestart
                        ClaudeCodeAcp.ASessionTheCliRemovedIsAnsweredInANewSessionWithTheTip
                        TeamRealAgents.AGeminiSlotKilledInItsFirstTurnAnswersItsNextMessage
                        TeamRealAgents.AGeminiKeyTheApiRefusesIsShownAsTheProvidersCredentialsFailure
                        TeamRealAgents.AGeminiSlotInAnUntrustedFolderSaysWhyAndTheRunDoesNotCountIt
                        TeamRealAgents.ACodexCustomSlotRunsInItsFullAccessMode
                        TeamRealAgents.AGeminiTeammateInItsDefaultModeHasItsTeamToolQuestionsApproved
                        Registered/TwoGeminiMates.InTheServersFolderWorkAndKeepTheirSessionsThroughARestart/AsTheBuiltInRow
                        Registered/TwoGeminiMates.InTheServersFolderWorkAndKeepTheirSessionsThroughARestart/AsACustomAgent
                        Registered/GeminiNeighbours.TwoWarmedUpConversationsOnOneFolderKeepTheirOwnSessionsThroughARestart/AsTheBuiltInRow
                        Registered/GeminiNeighbours.TwoWarmedUpConversationsOnOneFolderKeepTheirOwnSessionsThroughARestart/AsACustomAgent
                        TeamRealAgents.AClaudeCodeLeadsTwoCustomGeminiMatesWhoKeepTheirOwnTurnsThroughARestart
                        Cli/CutShortWrite.EndsAsFailedWhenItsQuestionIsOpen/GeminiCli
                        Cli/CutShortWrite.EndsAsFailedWhenItsQuestionIsOpen/Codex
                        Cli/ChosenModeLasts.ThroughAKillBetweenTurnsAndARestart/ClaudeCode_acceptEdits_Switched
                        Cli/ChosenModeLasts.ThroughAKillBetweenTurnsAndARestart/ClaudeCode_bypassPermissions_AtCreate
                        Cli/ChosenModeLasts.ThroughAKillBetweenTurnsAndARestart/GeminiCli_autoEdit_Switched
                        Cli/ChosenModeLasts.ThroughAKillBetweenTurnsAndARestart/GeminiCli_yolo_AtCreate
                        Cli/ChosenModeLasts.ThroughAKillBetweenTurnsAndARestart/Codex_fullaccess_AtCreate
                        Cli/ChosenModeLasts.ThroughAKillBetweenTurnsAndARestart/Codex_readonly_Switched
                        MixedTeam.AClaudeCodeLeadDispatchesToCodexAndGeminiWhoAnswerThroughTheTeam
                        MixedTeam.ACodexLeadDispatchesToClaudeCodeAndGeminiWhoAnswerThroughTheTeam
                        MixedTeam.AGeminiLeadDispatchesToClaudeCodeAndCodexWhoAnswerThroughTheTeam)
  set_tests_properties("${_heavy}" PROPERTIES PROCESSORS 3)
endforeach()
